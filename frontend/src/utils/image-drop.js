import { copyWhenReady } from './clipboard.js'
import { toast } from './feedback.js'
import { t } from '../i18n/index.js'

export const IMAGES_DROPPED = 'vexilo:images-dropped'

// The kinds of image the host takes. A file counts as one by its type or, where the engine
// gives none, by its extension; the server still reads the content before anything is sent.
// The desktop window tells dropped images from other files by the same extensions.
const IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/bmp']
const IMAGE_EXTENSION = /\.(jpe?g|png|gif|webp|bmp)$/i

export const isImageFile = (file) => IMAGE_TYPES.includes(file.type) || IMAGE_EXTENSION.test(file.name ?? '')

// The image files among a FileList (or any list of files).
export const imageFiles = (files) => Array.from(files ?? []).filter(isImageFile)

// Images dropped anywhere on the page go to the upload view, which uploads them at once and
// puts their links on the clipboard. A browser hands the page the dropped files; the desktop
// window, whose engine gives the page neither the files nor their paths, hands over their
// paths as the event IMAGES_DROPPED with {detail: {paths}}, and the server reads the files.
// The copy starts here, while the drop is handled, as the engines allow it only then.
// Returns a function that removes the listeners.
export function installImageDrop({ router, store, win = window, doc = document }) {
  function offer(images) {
    store.offerImages(images, copyWhenReady({ success: t('common.linksCopied') }))
    if (router.currentRoute.value.name !== 'home') router.push({ name: 'home' })
  }
  function onDrop(event) {
    const files = imageFiles(event.dataTransfer?.files)
    if (files.length === 0) return
    event.preventDefault()
    offer(files)
  }
  function onImagesDropped(event) {
    const paths = event.detail?.paths
    if (!Array.isArray(paths) || paths.length === 0 || !paths.every((p) => typeof p === 'string' && p !== '')) {
      console.error('image drop without paths', event.detail)
      toast('error', t('drop.imagesUnreadable'))
      return
    }
    offer(paths)
  }
  doc.addEventListener('drop', onDrop)
  win.addEventListener(IMAGES_DROPPED, onImagesDropped)
  return () => {
    doc.removeEventListener('drop', onDrop)
    win.removeEventListener(IMAGES_DROPPED, onImagesDropped)
  }
}
