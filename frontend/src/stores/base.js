import { defineStore } from 'pinia'
import { timestampToTime } from '../utils/time.js'

export const useBaseStore = defineStore('base', {
  state: () => ({
    default_active: '8',
  }),
  actions: {
    timestampToTime(seconds) {
      return timestampToTime(seconds)
    },
  },
})
