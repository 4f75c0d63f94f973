import { describe, it, expect, vi, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from '../App.vue'
import { createAppRouter } from '../router/index.js'
import { useBaseStore } from '../stores/base.js'
import { installFolderDrop, FOLDER_DROPPED } from './folder-drop.js'
import { toast } from './feedback.js'
import { fakeApi, mountWith, ok } from '../test-helpers.js'

vi.mock('./feedback.js')

let wrapper, uninstall
afterEach(() => {
  uninstall?.()
  wrapper?.unmount()
  vi.clearAllMocks()
})

async function mountAppAt(path) {
  const router = createAppRouter(createMemoryHistory())
  router.push(path)
  await router.isReady()
  const api = fakeApi({ '/api/task/list': ok([]), '/api/url/list': ok([], { count: 0 }) })
  wrapper = mountWith(App, api, { plugins: [router] })
  // The store of the pinia that mountWith installed, as main.js hands over the app's.
  uninstall = installFolderDrop({ router, store: useBaseStore() })
  await flushPromises()
  return { router, api }
}

const drop = (detail) => window.dispatchEvent(new CustomEvent(FOLDER_DROPPED, { detail }))
const pathInput = () => wrapper.find('.scan-path input').element

describe('folder dropped on the window', () => {
  it.each(['/', '/urlup', '/setting'])('fills the upload path from %s without scanning', async (start) => {
    const { router, api } = await mountAppAt(start)
    drop({ path: '/home/me/相册 2024' })
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('home')
    expect(pathInput().value).toBe('/home/me/相册 2024')
    expect(api.post).not.toHaveBeenCalled()
  })

  it.each([[undefined], [{}], [{ path: '' }], [{ path: 42 }]])('reports a drop without a path (%j) and stays', async (detail) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { router } = await mountAppAt('/urlup')
    drop(detail)
    await flushPromises()
    expect(toast).toHaveBeenCalledWith('error', '无法读取拖入的文件夹路径！')
    expect(router.currentRoute.value.name).toBe('urlup')
  })
})

describe('files dragged onto the page', () => {
  const dragEvent = (type, types) => {
    const event = new Event(type, { bubbles: true, cancelable: true })
    event.dataTransfer = { types }
    return event
  }

  it.each([
    ['dragover', ['Files'], true],
    ['drop', ['Files', 'text/uri-list'], true],
    ['dragover', ['text/plain'], false],
    ['drop', [], false],
  ])('%s carrying %j is prevented: %s', (type, types, prevented) => {
    uninstall = installFolderDrop({ router: { currentRoute: { value: {} } }, store: {} })
    const event = dragEvent(type, types)
    document.body.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(prevented)
  })

  it('stops refusing once uninstalled', () => {
    installFolderDrop({ router: { currentRoute: { value: {} } }, store: {} })()
    const event = dragEvent('drop', ['Files'])
    document.body.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
  })
})
