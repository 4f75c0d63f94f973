import { markRaw } from 'vue'
import { defineStore } from 'pinia'
import { timestampToTime } from '../utils/time.js'

export const useBaseStore = defineStore('base', {
  state: () => ({
    // A folder handed over from outside the upload view (dropped on the window), waiting
    // for the upload view to take it into its path input.
    offeredFolder: '',
    // Images dropped on the window, waiting for the upload view to upload them: {images,
    // copyLinks}, images being Files or local paths, copyLinks taking the links for the
    // clipboard (see copyWhenReady).
    offeredImages: null,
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
    // Kept raw: a File behind a reactive proxy is no longer a Blob to FormData.
    offerImages(images, copyLinks) {
      this.offeredImages = markRaw({ images, copyLinks })
    },
    takeOfferedImages() {
      const offer = this.offeredImages
      this.offeredImages = null
      return offer
    },
  },
})
