import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import URLUPView from './URLUPView.vue'
import { toast, notifySuccess, notifyError } from '../utils/feedback.js'
import { fakeApi, mountWith, ok, fail, buttonByText, overlayGone } from '../test-helpers.js'

vi.mock('../utils/feedback.js')

const ROWS = [
  { ID: 3, OriginURL: 'http://a/3.png', URL: '', State: 0, UpdatedAt: 1688540587 },
  { ID: 2, OriginURL: 'http://a/2.png', URL: '', State: 1, UpdatedAt: 1688540587 },
  { ID: 1, OriginURL: 'http://a/1.png', URL: 'https://img/1.png', State: 2, UpdatedAt: 1688540587 },
]

let wrapper
beforeEach(() => {
  vi.clearAllMocks()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => wrapper?.unmount())

async function mountView(routes) {
  const api = fakeApi({ '/api/url/list': ok(ROWS, { count: 14 }), ...routes })
  wrapper = mountWith(URLUPView, api)
  await flushPromises()
  return api
}

const textarea = () => wrapper.find('.url-text textarea')
const rows = () => wrapper.findAll('.url-table .el-table__body tbody tr')

describe('URLUPView', () => {
  it('cleans the lines into the text area before posting them', async () => {
    const api = await mountView({ '/api/addurl': fail('数据库错误') })
    await textarea().setValue('\n  https://a/1.png \n\n \nhttp://b/2.png\n')
    await buttonByText(wrapper, '添加任务').trigger('click')
    await flushPromises()
    expect(api.post).toHaveBeenCalledWith('/api/addurl', { urls: 'https://a/1.png\nhttp://b/2.png' })
    expect(notifyError).toHaveBeenCalledWith('数据库错误')
    expect(textarea().element.value).toBe('https://a/1.png\nhttp://b/2.png')
  })

  it('empties the text area after a successful add', async () => {
    await mountView({ '/api/addurl': ok('') })
    await textarea().setValue('http://a/1.png')
    await buttonByText(wrapper, '添加任务').trigger('click')
    await flushPromises()
    expect(notifySuccess).toHaveBeenCalledWith('添加成功！')
    expect(textarea().element.value).toBe('')
  })

  it.each([
    ['', 'URL不能为空！'],
    ['http://a/1.png\nftp://b/2.png', 'ftp://b/2.png格式不正确！'],
  ])('refuses %j and leaves the text as typed', async (text, message) => {
    const api = await mountView()
    await textarea().setValue(text)
    await buttonByText(wrapper, '添加任务').trigger('click')
    expect(notifyError).toHaveBeenCalledWith(message)
    expect(api.post).not.toHaveBeenCalled()
    expect(textarea().element.value).toBe(text)
  })

  it('shows states, dates, the new URL only when done, and retry only for failures', async () => {
    await mountView()
    expect(rows().map((r) => r.find('.url-state').text())).toEqual(['未开始', '失败', '完成'])
    expect(rows().map((r) => r.find('.url-copy-new').exists())).toEqual([false, false, true])
    expect(rows().map((r) => r.find('.url-retry').attributes('disabled') !== undefined)).toEqual([
      true,
      false,
      true,
    ])
    expect(rows()[0].text()).toContain('2023-07-05 09:03:07')
  })

  it.each([
    ['takes', () => Promise.resolve(), 'success', '内容已复制！'],
    ['refuses', () => Promise.reject(new DOMException('denied', 'NotAllowedError')), 'error', '复制失败！'],
  ])('copies a URL and reports only what the clipboard did when it %s the text', async (_, write, type, message) => {
    const writeText = vi.fn(write)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await mountView()
    await rows()[2].find('.url-copy-new').trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith('https://img/1.png')
    expect(toast.mock.calls).toEqual([[type, message]])
  })

  it('reports a failed copy where there is no clipboard', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true })
    await mountView()
    await rows()[0].find('.url-copy-origin').trigger('click')
    await flushPromises()
    expect(toast.mock.calls).toEqual([['error', '复制失败！']])
  })

  it('retries one URL and reloads the current page', async () => {
    const api = await mountView({ '/api/url/reupload': ok('') })
    await rows()[1].find('.url-retry').trigger('click')
    await flushPromises()
    expect(api.get).toHaveBeenCalledWith('/api/url/reupload', { id: 2 })
    expect(notifySuccess).toHaveBeenCalledWith('任务已重新上传！')
    expect(api.get.mock.calls.filter(([p]) => p === '/api/url/list')).toHaveLength(2)
  })

  it('offers two pages for 14 URLs and loads the second', async () => {
    const api = await mountView()
    const pages = wrapper.findAll('.url-pagination .el-pager li')
    expect(pages.map((p) => p.text())).toEqual(['1', '2'])
    await pages[1].trigger('click')
    await flushPromises()
    expect(api.get).toHaveBeenLastCalledWith('/api/url/list', { page: 2 })
  })

  it.each([
    [new Error('Network Error'), '预料之外的错误！'],
    [fail('数据库错误'), '数据库错误'],
  ])('reports a failed first load %o and leaves no loading overlay', async (answer, message) => {
    await mountView({ '/api/url/list': answer })
    expect(notifyError).toHaveBeenCalledWith(message)
    expect(rows()).toHaveLength(0)
    await overlayGone(wrapper, '.url-table')
  })

  it('takes the overlay off a retry that gets no answer', async () => {
    await mountView({ '/api/url/reupload': new Error('Network Error') })
    await rows()[1].find('.url-retry').trigger('click')
    await flushPromises()
    expect(notifyError).toHaveBeenCalledWith('网络错误！')
    await overlayGone(wrapper, '.url-table')
  })
})
