import { toast } from './feedback.js'
import { t } from '../i18n/index.js'

export const FOLDER_DROPPED = 'vexilo:folder-dropped'

const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).includes('Files')

// The desktop window hands over a folder dropped on it as the event FOLDER_DROPPED with
// {detail: {path}}; the folder goes into the upload view's path input (through the store,
// so that it survives the switch to that view), and nothing is scanned until the user asks.
// Files dropped on the page itself are refused, so that the engine never navigates away
// from the interface to show them. Returns a function that removes the listeners.
export function installFolderDrop({ router, store, win = window, doc = document }) {
  function onFolderDropped(event) {
    const path = event.detail?.path
    if (typeof path !== 'string' || path === '') {
      console.error('folder drop without a path', event.detail)
      toast('error', t('drop.folderUnreadable'))
      return
    }
    store.offerFolder(path)
    if (router.currentRoute.value.name !== 'home') router.push({ name: 'home' })
  }
  function refuseFiles(event) {
    if (carriesFiles(event)) event.preventDefault()
  }
  win.addEventListener(FOLDER_DROPPED, onFolderDropped)
  doc.addEventListener('dragover', refuseFiles)
  doc.addEventListener('drop', refuseFiles)
  return () => {
    win.removeEventListener(FOLDER_DROPPED, onFolderDropped)
    doc.removeEventListener('dragover', refuseFiles)
    doc.removeEventListener('drop', refuseFiles)
  }
}
