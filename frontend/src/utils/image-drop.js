import { copyWhenReady } from './clipboard.js'

// The kinds of image the host takes. A file counts as one by its type or, where the engine
// gives none, by its extension; the server still reads the content before anything is sent.
// The desktop window tells image files from others by the same extensions.
const IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/bmp']
const IMAGE_EXTENSION = /\.(jpe?g|png|gif|webp|bmp)$/i

export const isImageFile = (file) => IMAGE_TYPES.includes(file.type) || IMAGE_EXTENSION.test(file.name ?? '')

// The image files among a FileList (or any list of files).
export const imageFiles = (files) => Array.from(files ?? []).filter(isImageFile)

// Image files dropped anywhere on the page go to the upload view, which uploads them at once
// and puts their links on the clipboard. The copy starts here, while the drop is handled, as
// the engine allows it only then. A folder dropped on the desktop window comes as a file of
// no image type and is left to the folder drop. Returns a function that removes the listener.
export function installImageDrop({ router, store, doc = document }) {
  function onDrop(event) {
    const files = imageFiles(event.dataTransfer?.files)
    if (files.length === 0) return
    event.preventDefault()
    store.offerImages(files, copyWhenReady({ success: '链接已复制' }))
    if (router.currentRoute.value.name !== 'home') router.push({ name: 'home' })
  }
  doc.addEventListener('drop', onDrop)
  return () => doc.removeEventListener('drop', onDrop)
}
