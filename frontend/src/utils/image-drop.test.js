import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from '../App.vue'
import { createAppRouter } from '../router/index.js'
import { useBaseStore } from '../stores/base.js'
import { installImageDrop, isImageFile, IMAGES_DROPPED } from './image-drop.js'
import { toast } from './feedback.js'
import { installFolderDrop } from './folder-drop.js'
import { fakeApi, mountWith, ok } from '../test-helpers.js'

vi.mock('./feedback.js')

let wrapper, uninstall
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: vi.fn(async () => {}) }, configurable: true })
})
afterEach(() => {
  uninstall?.()
  wrapper?.unmount()
  vi.clearAllMocks()
  vi.unstubAllGlobals()
})

async function mountAppAt(path) {
  const router = createAppRouter(createMemoryHistory())
  router.push(path)
  await router.isReady()
  const api = fakeApi({
    '/api/task/list': ok([]),
    '/api/url/list': ok([], { count: 0 }),
    '/api/upload': (form) => ok(form.getAll('files').map((f) => ({ name: f.name, state: 2, link: `L:${f.name}` }))),
  })
  wrapper = mountWith(App, api, { plugins: [router] })
  // As main.js installs them, on the app's store.
  const store = useBaseStore()
  const removers = [installFolderDrop({ router, store }), installImageDrop({ router, store })]
  uninstall = () => removers.forEach((remove) => remove())
  await flushPromises()
  return { router, api }
}

function drop(files) {
  const event = new Event('drop', { bubbles: true, cancelable: true })
  event.dataTransfer = { types: ['Files'], files }
  document.body.dispatchEvent(event)
  return event
}

const png = (name) => new File(['png'], name, { type: 'image/png' })

describe('images dropped on the window', () => {
  it.each(['/', '/urlup', '/setting'])('are uploaded from the upload view, dropped on %s', async (start) => {
    const { router, api } = await mountAppAt(start)
    drop([png('a.png'), png('b.png')])
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('home')
    expect(api.postForm).toHaveBeenCalledTimes(1)
    expect(api.postForm.mock.calls[0][1].getAll('files').map((f) => f.name)).toEqual(['a.png', 'b.png'])
    expect(wrapper.findAll('.quick-url').map((u) => u.text())).toEqual(['L:a.png', 'L:b.png'])
  })

  it.each([
    ['on the page', () => drop([png('a.png')])],
    ['on the window', () => window.dispatchEvent(new CustomEvent(IMAGES_DROPPED, { detail: { paths: ['/a.png'] } }))],
  ])('ask for the clipboard while the drop %s is handled, before the links have come', async (_, dropIt) => {
    const write = vi.fn(() => new Promise(() => {}))
    Object.defineProperty(navigator, 'clipboard', { value: { write, writeText: vi.fn() }, configurable: true })
    vi.stubGlobal('ClipboardItem', class { constructor(items) { this.items = items } })
    await mountAppAt('/setting')
    dropIt()
    expect(write).toHaveBeenCalledTimes(1)
  })

  it('are uploaded by path when the desktop window hands over their paths', async () => {
    const { router, api } = await mountAppAt('/urlup')
    const paths = ['/home/me/图片/shot 1.png', '/home/me/a.jpg']
    window.dispatchEvent(new CustomEvent(IMAGES_DROPPED, { detail: { paths } }))
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('home')
    const form = api.postForm.mock.calls[0][1]
    expect(form.getAll('path')).toEqual(paths)
    expect(form.getAll('files')).toEqual([])
    expect(form.get('format')).toBe('url')
    expect(wrapper.findAll('.quick-name').map((n) => n.text())).toEqual(['shot 1.png', 'a.jpg'])
  })

  it.each([[undefined], [{}], [{ paths: [] }], [{ paths: '/a.png' }], [{ paths: ['/a.png', 7] }]])(
    'report a hand-over without paths (%j) and stay',
    async (detail) => {
      vi.spyOn(console, 'error').mockImplementation(() => {})
      const { router, api } = await mountAppAt('/urlup')
      window.dispatchEvent(new CustomEvent(IMAGES_DROPPED, { detail }))
      await flushPromises()
      expect(toast).toHaveBeenCalledWith('error', '无法读取拖入的图片路径！')
      expect(router.currentRoute.value.name).toBe('urlup')
      expect(api.postForm).not.toHaveBeenCalled()
    },
  )

  it('leave a drop without images (a folder, other files) where it is', async () => {
    const { router, api } = await mountAppAt('/urlup')
    // A folder dropped on the desktop window comes as a file without a type.
    const event = drop([new File([], 'album', { type: '' }), new File(['x'], 'notes.txt', { type: 'text/plain' })])
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('urlup')
    expect(api.postForm).not.toHaveBeenCalled()
    // Still kept from opening the file in place of the page.
    expect(event.defaultPrevented).toBe(true)
  })
})

it.each([
  ['shot.png', 'image/png', true],
  ['photo.jpeg', '', true],
  ['IMG_1.JPG', '', true],
  ['anim.gif', 'image/gif', true],
  ['pic.webp', 'image/webp', true],
  ['old.bmp', 'image/x-ms-bmp', true],
  ['image', 'image/jpeg', true],
  ['logo.svg', 'image/svg+xml', false],
  ['scan.tiff', 'image/tiff', false],
  ['album', '', false],
  ['png', '', false],
])('isImageFile(%j of type %j) is %s', (name, type, expected) => {
  expect(isImageFile(new File([], name, { type }))).toBe(expected)
})
