import { defineStore } from 'pinia'
import { timestampToTime } from '../utils/time.js'

export const useBaseStore = defineStore('base', {
  state: () => ({
    // A folder handed over from outside the upload view (dropped on the window), waiting
    // for the upload view to take it into its path input.
    offeredFolder: '',
  }),
  actions: {
    timestampToTime(seconds) {
      return timestampToTime(seconds)
    },
    offerFolder(path) {
      this.offeredFolder = path
    },
    takeOfferedFolder() {
      const path = this.offeredFolder
      this.offeredFolder = ''
      return path
    },
  },
})
