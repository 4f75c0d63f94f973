import { defineStore } from 'pinia'
import { timestampToTime } from '../utils/time.js'

export const useBaseStore = defineStore('base', {
  actions: {
    timestampToTime(seconds) {
      return timestampToTime(seconds)
    },
  },
})
