import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import QuickUpload from './QuickUpload.vue'
import { installImageDrop } from '../utils/image-drop.js'
import { useBaseStore } from '../stores/base.js'
import { toast } from '../utils/feedback.js'
import { fakeApi, mountWith, ok, fail } from '../test-helpers.js'

vi.mock('../utils/feedback.js')

const png = (name, size = 68) => new File([new Uint8Array(size)], name, { type: 'image/png' })

// The route's answer: every file uploaded, each link spelt with the format asked for.
function uploadedAll(form) {
  const format = form.get('format')
  return ok(
    form.getAll('files').map((file) => ({
      name: file.name,
      state: 2,
      url: `https://img/${file.name}`,
      thumbnail_url: `https://img/t/${file.name}`,
      link: `${format}:https://img/${file.name}`,
      error: '',
    })),
  )
}

let wrapper, writeText, uninstall
beforeEach(() => {
  vi.clearAllMocks()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
  writeText = vi.fn().mockResolvedValue()
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
})
afterEach(() => {
  uninstall?.()
  uninstall = null
  wrapper?.unmount()
  wrapper = null
})

async function mountQuick(routes = {}) {
  const api = fakeApi({ '/api/getConf': ok({}), '/api/upload': uploadedAll, ...routes })
  wrapper = mountWith(QuickUpload, api)
  await flushPromises()
  return api
}

// The files and the format of each request to the route.
const sent = (api) =>
  api.postForm.mock.calls.map(([path, form]) => {
    expect(path).toBe('/api/upload')
    return { names: form.getAll('files').map((f) => f.name), format: form.get('format') }
  })

const batches = () => wrapper.findAll('.quick-batch')
const itemsOf = (batch) =>
  batch.findAll('.quick-item').map((item) => ({
    name: item.find('.quick-name').text(),
    link: item.find('.quick-url').exists() ? item.find('.quick-url').text() : null,
    error: item.find('.quick-error').exists() ? item.find('.quick-error').text() : null,
  }))

function paste(data) {
  const event = new Event('paste', { bubbles: true, cancelable: true })
  event.clipboardData = data
  document.body.dispatchEvent(event)
  return event
}

async function choose(files) {
  const input = wrapper.find('.quick-picker')
  Object.defineProperty(input.element, 'files', { value: files, configurable: true })
  await input.trigger('change')
  await flushPromises()
}

describe('QuickUpload', () => {
  it('opens the file chooser for several images from its button, and lists nothing before an upload', async () => {
    const api = await mountQuick()
    const picker = wrapper.find('.quick-picker').element
    const opened = vi.spyOn(picker, 'click').mockImplementation(() => {})
    await wrapper.find('.quick-choose').trigger('click')
    expect(opened).toHaveBeenCalledTimes(1)
    expect(picker.multiple).toBe(true)
    expect(picker.accept.split(',')).toEqual(expect.arrayContaining(['image/jpeg', 'image/png', 'image/gif', 'image/webp']))
    expect(batches()).toHaveLength(0)
    expect(api.postForm).not.toHaveBeenCalled()
  })

  it('uploads a pasted PNG at once and puts its link on the clipboard', async () => {
    const api = await mountQuick()
    const event = paste({ files: [png('image.png')], items: [] })
    expect(event.defaultPrevented).toBe(true)
    await flushPromises()
    expect(sent(api)).toEqual([{ names: ['image.png'], format: 'url' }])
    expect(itemsOf(batches()[0])).toEqual([{ name: 'image.png', link: 'url:https://img/image.png', error: null }])
    expect(batches()[0].find('img.quick-thumb').attributes('src')).toBe('https://img/t/image.png')
    expect(writeText).toHaveBeenCalledWith('url:https://img/image.png')
    expect(toast).toHaveBeenCalledWith('success', '链接已复制')
  })

  it('takes a screenshot that the clipboard lists only as an item', async () => {
    const api = await mountQuick()
    const shot = png('image.png')
    paste({ files: [], items: [{ kind: 'string' }, { kind: 'file', getAsFile: () => shot }] })
    await flushPromises()
    expect(sent(api)).toEqual([{ names: ['image.png'], format: 'url' }])
  })

  it('leaves a paste without images to the page', async () => {
    const api = await mountQuick()
    const text = paste({ files: [], items: [{ kind: 'string' }] })
    const other = paste({ files: [new File(['%PDF'], 'a.pdf', { type: 'application/pdf' })], items: [] })
    await flushPromises()
    expect([text.defaultPrevented, other.defaultPrevented]).toEqual([false, false])
    expect(api.postForm).not.toHaveBeenCalled()
  })

  it('uploads the images dropped on the window, only those, and copies their links', async () => {
    const api = await mountQuick()
    uninstall = installImageDrop({ router: { currentRoute: { value: { name: 'home' } } }, store: useBaseStore() })
    const event = new Event('drop', { bubbles: true, cancelable: true })
    const notes = new File(['hello'], 'notes.txt', { type: 'text/plain' })
    // A JPEG whose type the engine left out is known by its extension.
    event.dataTransfer = { files: [png('a.png'), notes, new File(['x'], 'b.JPG', { type: '' })] }
    document.body.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    await flushPromises()
    expect(sent(api)).toEqual([{ names: ['a.png', 'b.JPG'], format: 'url' }])
    expect(itemsOf(batches()[0]).map((i) => i.link)).toEqual(['url:https://img/a.png', 'url:https://img/b.JPG'])
    expect(writeText).toHaveBeenCalledWith('url:https://img/a.png\nurl:https://img/b.JPG')
    expect(toast).toHaveBeenCalledWith('success', '链接已复制')
  })

  it('uploads the chosen images without touching the clipboard; the copy buttons copy them', async () => {
    const api = await mountQuick()
    await choose([png('x.png'), png('y.png')])
    expect(sent(api)).toEqual([{ names: ['x.png', 'y.png'], format: 'url' }])
    expect(writeText).not.toHaveBeenCalled()
    await batches()[0].findAll('.quick-copy')[1].trigger('click')
    expect(writeText).toHaveBeenLastCalledWith('url:https://img/y.png')
    await batches()[0].find('.quick-copy-all').trigger('click')
    expect(writeText).toHaveBeenLastCalledWith('url:https://img/x.png\nurl:https://img/y.png')
    // The input is cleared, so that choosing the same file again uploads it again.
    expect(wrapper.find('.quick-picker').element.value).toBe('')
  })

  it('keeps the copy buttons, and says nothing, when the browser refuses the copy after a paste', async () => {
    writeText.mockRejectedValue(new DOMException('denied', 'NotAllowedError'))
    await mountQuick()
    paste({ files: [png('image.png')], items: [] })
    await flushPromises()
    expect(toast).not.toHaveBeenCalled()
    expect(batches()[0].find('.quick-copy').exists()).toBe(true)
    expect(batches()[0].find('.quick-copy-all').attributes('disabled')).toBeUndefined()
  })

  it('lists the newest batch first, each item with its link or its reason', async () => {
    const api = await mountQuick()
    await choose([png('first.png')])
    api.postForm.mockImplementationOnce(async () => ({
      code: 500,
      msg: '2 张图片上传失败',
      data: [
        { name: 'ok.png', state: 2, url: 'https://img/ok.png', thumbnail_url: '', link: 'https://img/ok.png', error: '' },
        { name: 'fake.png', state: 1, url: '', thumbnail_url: '', link: '', error: '不是图片' },
        { name: 'slow.png', state: 0, url: '', thumbnail_url: '', link: '', error: '' },
      ],
    }))
    await choose([png('ok.png'), png('fake.png'), png('slow.png')])
    expect(batches()).toHaveLength(2)
    expect(itemsOf(batches()[0])).toEqual([
      { name: 'ok.png', link: 'https://img/ok.png', error: null },
      { name: 'fake.png', link: null, error: '不是图片' },
      { name: 'slow.png', link: null, error: '稍后自动重试' },
    ])
    // A reason may be a host's long answer: one line, whole on hover.
    expect(batches()[0].find('.quick-error').attributes('title')).toBe('不是图片')
    expect(itemsOf(batches()[1])).toEqual([{ name: 'first.png', link: 'url:https://img/first.png', error: null }])
    expect(toast).toHaveBeenCalledWith('error', '2 张图片上传失败')
    // Without a thumbnail, the empty box.
    expect(batches()[0].find('.quick-thumb-none').exists()).toBe(true)
  })

  it.each([
    ['a refusal of the whole request', fail('一次最多上传 20 张图片'), '一次最多上传 20 张图片', '一次最多上传 20 张图片'],
    ['no answer', new Error('Network Error'), '网络错误！', '上传失败！'],
  ])('gives every item the reason after %s, and copies nothing', async (_, answer, reason, message) => {
    await mountQuick({ '/api/upload': answer })
    paste({ files: [png('a.png'), png('b.png')], items: [] })
    await flushPromises()
    expect(itemsOf(batches()[0]).map((i) => i.error)).toEqual([reason, reason])
    expect(toast).toHaveBeenCalledWith('error', message)
    expect(writeText).not.toHaveBeenCalled()
    expect(batches()[0].find('.quick-copy-all').attributes('disabled')).toBeDefined()
  })

  it('sends at most 20 images a request and none over 15 MiB', async () => {
    const api = await mountQuick()
    const many = Array.from({ length: 23 }, (_, i) => png(`p${i}.png`))
    const big = png('big.png', 15 * 1024 * 1024 + 1)
    await choose([...many.slice(0, 10), big, ...many.slice(10)])
    expect(sent(api).map((r) => r.names.length)).toEqual([20, 3])
    expect(sent(api).flatMap((r) => r.names)).toEqual(many.map((f) => f.name))
    const items = itemsOf(batches()[0])
    expect(items).toHaveLength(24)
    expect(items[10]).toEqual({ name: 'big.png', link: null, error: '文件超过 15 MiB' })
    expect(items.filter((i) => i.link)).toHaveLength(23)
  })

  it('starts from the kept format, keeps a new choice and uploads in it', async () => {
    const api = await mountQuick({ '/api/getConf': ({ prefix }) => ok(prefix === 'links' ? { format: 'html' } : {}) })
    expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'links' })
    expect(wrapper.find('.link-format .is-active').text()).toBe('HTML')
    const option = wrapper.findAll('.link-format label').find((l) => l.text() === 'Markdown')
    await option.find('input').setValue()
    await flushPromises()
    expect(api.post).toHaveBeenCalledWith('/api/setConf', { format: 'markdown' }, { prefix: 'links' })
    await choose([png('m.png')])
    expect(sent(api)).toEqual([{ names: ['m.png'], format: 'markdown' }])
    expect(batches()[0].find('.quick-batch-title').text()).toContain('Markdown')
  })

  it.each([
    ['an unknown format', ok({ format: 'pdf' })],
    ['no answer', new Error('Network Error')],
  ])('uploads addresses when the kept format is %s', async (_, answer) => {
    const api = await mountQuick({ '/api/getConf': answer })
    await choose([png('u.png')])
    expect(sent(api)[0].format).toBe('url')
  })
})
