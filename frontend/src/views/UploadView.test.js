import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import UploadView from './UploadView.vue'
import { toast } from '../utils/feedback.js'
import { fakeApi, mountWith, ok, fail, buttonByText, overlayGone } from '../test-helpers.js'

vi.mock('../utils/feedback.js')

const TASK = { id: 3, path: 'D:/pics', number: 2, state: 0, created_at: 1688540587, updated_at: 1688540587 }

let wrapper
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})
beforeEach(() => vi.clearAllMocks())

async function mountView(routes) {
  const api = fakeApi({ '/api/task/list': ok([TASK]), ...routes })
  wrapper = mountWith(UploadView, api)
  await flushPromises()
  return api
}

const rows = () => wrapper.findAll('.task-table .el-table__body tbody tr')

describe('UploadView', () => {
  it('lists the tasks with zero progress and the view time format', async () => {
    const api = await mountView()
    expect(api.get).toHaveBeenCalledWith('/api/task/list')
    expect(rows()).toHaveLength(1)
    const text = rows()[0].text()
    expect(text).toContain('D:/pics')
    expect(text).toContain('0%')
    expect(text).toContain('2023-07-5 9:3:7')
    expect(rows()[0].find('.task-retry').attributes('disabled')).toBeDefined()
  })

  it.each([
    ['a refused', fail('数据库错误')],
    ['an unanswered', new Error('Network Error')],
  ])('takes the loading overlay off after %s first load and shows nothing', async (_, answer) => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await mountView({ '/api/task/list': answer })
    await overlayGone(wrapper, '.task-table')
    expect(rows()).toHaveLength(0)
    expect(toast).not.toHaveBeenCalled()
  })

  it.each([
    ['', '路径不能为空！'],
    ['D:/ab', '路径不正确！'],
  ])('refuses path %j without a request', async (path, message) => {
    const api = await mountView()
    await wrapper.find('.scan-path input').setValue(path)
    await buttonByText(wrapper, '扫描并上传').trigger('click')
    await flushPromises()
    expect(toast).toHaveBeenCalledWith('error', message)
    expect(api.post).not.toHaveBeenCalled()
  })

  it('puts a scanned task first with zero progress and clears the input', async () => {
    const api = await mountView({
      '/api/scan': ok({ id: 9, path: 'ignored', created_at: 1704063600, updated_at: 1704063600 }),
    })
    await wrapper.find('.scan-path input').setValue('  E:/相册 ')
    await buttonByText(wrapper, '扫描并上传').trigger('click')
    await flushPromises()
    expect(api.post).toHaveBeenCalledWith('/api/scan', { full_path: '  E:/相册 ' })
    expect(toast).toHaveBeenCalledWith('success', '扫描成功！')
    expect(rows()).toHaveLength(2)
    expect(rows()[0].text()).toContain('E:/相册')
    expect(rows()[0].text()).toContain('2024-01-1 0:0:0')
    expect(wrapper.find('.scan-path input').element.value).toBe('')
  })

  it('shows the scan message and keeps the input on failure', async () => {
    await mountView({ '/api/scan': { code: -1000, msg: '目录不存在', data: '' } })
    await wrapper.find('.scan-path input').setValue('D:/none')
    await buttonByText(wrapper, '扫描并上传').trigger('click')
    await flushPromises()
    expect(toast).toHaveBeenCalledWith('error', '目录不存在')
    expect(wrapper.find('.scan-path input').element.value).toBe('D:/none')
  })

  it('keeps a row whose deletion is refused', async () => {
    const api = await mountView({ '/api/task/delete': fail('任务正在处理中，不能删除') })
    await rows()[0].find('.task-delete').trigger('click')
    await flushPromises()
    expect(api.get).toHaveBeenCalledWith('/api/task/delete', { task_id: 3 })
    expect(toast).toHaveBeenCalledWith('error', '任务正在处理中，不能删除')
    expect(rows()).toHaveLength(1)
  })

  it('removes a deleted row', async () => {
    await mountView({ '/api/task/delete': ok('') })
    await rows()[0].find('.task-delete').trigger('click')
    await flushPromises()
    expect(toast).toHaveBeenCalledWith('success', '任务删除成功！')
    expect(rows()).toHaveLength(0)
  })

  it('asks every task its progress at once, then every 10 s, and stops when the view is left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const api = await mountView({ '/api/task/progress': ok({ total: 5, complete: 5, fail: 2, percent: -1 }) })
    const polls = () => api.get.mock.calls.filter(([path]) => path === '/api/task/progress')
    expect(polls()).toEqual([['/api/task/progress', { task_id: 3 }]])
    expect(rows()[0].find('.task-percent').text()).toBe('100%')
    expect(rows()[0].find('.task-retry').attributes('disabled')).toBeUndefined()
    vi.advanceTimersByTime(9999)
    expect(polls()).toHaveLength(1)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(polls()).toHaveLength(2)
    wrapper.unmount()
    wrapper = null
    vi.advanceTimersByTime(30000)
    expect(polls()).toHaveLength(2)
  })

  it('asks a scanned task its progress at once', async () => {
    const api = await mountView({
      '/api/scan': ok({ id: 9, created_at: 1704063600, updated_at: 1704063600 }),
      '/api/task/progress': ({ task_id }) => ok(task_id === 9 ? { total: 0, complete: 0, fail: 0, percent: -1 } : null),
    })
    await wrapper.find('.scan-path input').setValue('E:/empty-folder')
    await buttonByText(wrapper, '扫描并上传').trigger('click')
    await flushPromises()
    expect(api.get).toHaveBeenCalledWith('/api/task/progress', { task_id: 9 })
    expect(rows()[0].find('.task-percent').text()).toBe('100%')
  })

  it("brings a listed task's row up to date when the window tells that it finished", async () => {
    let counts = { total: 4, complete: 1, fail: 0, percent: 25 }
    const api = await mountView({ '/api/task/progress': () => ok(counts) })
    expect(rows()[0].find('.task-percent').text()).toBe('25%')
    counts = { total: 4, complete: 4, fail: 1, percent: 100 }
    window.dispatchEvent(new CustomEvent('vexilo:task-finished', { detail: { id: 3 } }))
    // A task not listed here is not asked.
    window.dispatchEvent(new CustomEvent('vexilo:task-finished', { detail: { id: 77 } }))
    await flushPromises()
    expect(rows()[0].find('.task-percent').text()).toBe('100%')
    expect(rows()[0].find('.task-fail').text()).toBe('1')
    const asked = api.get.mock.calls.filter(([path]) => path === '/api/task/progress').map(([, p]) => p.task_id)
    expect(asked).toEqual([3, 3])
    wrapper.unmount()
    wrapper = null
    window.dispatchEvent(new CustomEvent('vexilo:task-finished', { detail: { id: 3 } }))
    expect(api.get.mock.calls.filter(([path]) => path === '/api/task/progress')).toHaveLength(2)
  })

  it.each([
    [ok({}), '压缩后覆盖原图'],
    [ok({ mode: 'copy' }), '压缩副本上传，保留原图'],
    [ok({ mode: 'off' }), '不压缩，原图上传'],
  ])('names the compression mode of %o beside the scan button, with a link to it', async (answer, label) => {
    await mountView({ '/api/getConf': ({ prefix }) => (prefix === 'compress' ? answer : ok(null)) })
    const mode = wrapper.find('.upload-actions .compress-mode')
    expect(mode.find('.compress-mode__name').text()).toBe(label)
    expect(mode.find('.compress-mode__link').attributes('href')).toBe('/setting#settings-compress')
  })

  it('names no mode while it is unknown', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await mountView({ '/api/getConf': new Error('Network Error') })
    expect(wrapper.find('.compress-mode').exists()).toBe(false)
  })

  it('says what the prune button deletes, beside it', async () => {
    await mountView()
    const help = wrapper.find('.upload-actions .prune-help')
    expect(help.attributes('aria-label')).toBe(
      '删除一个月前或更早创建的任务，连同它们的图片记录和链接；监视中的任务、本地图片和图床上的图片不受影响。',
    )
  })

  it("opens the details of a row's task and asks its progress at once", async () => {
    const api = await mountView({
      '/api/task/images': ok([], { count: 2 }),
      '/api/task/progress': ok({ total: 2, complete: 2, fail: 1, percent: -1 }),
    })
    expect(wrapper.find('.details-path').exists()).toBe(false)
    await rows()[0].find('.task-details').trigger('click')
    await flushPromises()
    expect(api.get).toHaveBeenCalledWith('/api/task/progress', { task_id: 3 })
    expect(api.get).toHaveBeenCalledWith('/api/task/images', { task_id: 3, page: 1, format: 'url' })
    expect(wrapper.find('.details-path').text()).toBe('D:/pics')
    expect(wrapper.find('.details-counts').text()).toBe('总数 2已上传 1失败 1')
  })

  it('tags a watched task beside its path, and follows the switch in its details', async () => {
    const api = await mountView({
      '/api/task/list': ok([{ ...TASK, id: 4, path: 'D:/camera', watching: true }, { ...TASK, watching: false }]),
      '/api/task/images': ok([], { count: 0 }),
    })
    const tags = () => rows().map((row) => row.find('.task-watching').exists())
    expect(rows()[0].find('.task-watching').text()).toBe('监视中')
    expect(tags()).toEqual([true, false])

    await rows()[1].find('.task-details').trigger('click')
    await flushPromises()
    await wrapper.find('.watch-switch').trigger('click')
    await flushPromises()
    expect(api.post).toHaveBeenCalledWith('/api/task/watch', { task_id: 3, on: 1 })
    expect(tags()).toEqual([true, true])
    expect(wrapper.find('.details-watching').exists()).toBe(true)
  })

  it('tags a watched task that is not being watched as paused, with the reason', async () => {
    await mountView({
      '/api/task/list': ok([
        { ...TASK, id: 5, watching: true, watch_paused: '文件夹已被替换为另一个文件夹' },
        { ...TASK, id: 4, watching: true, watch_paused: '' },
      ]),
    })
    expect(rows().map((row) => row.find('.task-watching').text())).toEqual(['监视暂停', '监视中'])
    expect(rows()[0].find('.task-watch-paused').exists()).toBe(true)
    expect(rows()[1].find('.task-watch-paused').exists()).toBe(false)
  })

  describe('folder picker of the desktop window', () => {
    afterEach(() => delete window.App)

    it.each([
      ['no bound object', undefined],
      ['a bound object without ChooseFolder', { ScanFiles: async () => 'success' }],
    ])('is not offered with %s', async (_, bound) => {
      window.App = bound
      await mountView()
      expect(wrapper.find('.choose-folder').exists()).toBe(false)
    })

    it.each([
      ['a chosen folder fills the input', 'D:/照片/2024', 'D:/照片/2024'],
      ['a cancelled dialog keeps the input', '', 'D:/typed'],
    ])('%s', async (_, chosen, shown) => {
      window.App = { ChooseFolder: vi.fn(async () => chosen) }
      const api = await mountView()
      await wrapper.find('.scan-path input').setValue('D:/typed')
      await buttonByText(wrapper, '选择文件夹').trigger('click')
      await flushPromises()
      expect(window.App.ChooseFolder).toHaveBeenCalledOnce()
      expect(wrapper.find('.scan-path input').element.value).toBe(shown)
      expect(api.post).not.toHaveBeenCalled()
    })

    it('reports a failing picker and keeps the input', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {})
      window.App = { ChooseFolder: vi.fn(async () => Promise.reject(new Error('no dialog'))) }
      await mountView()
      await wrapper.find('.scan-path input').setValue('D:/typed')
      await buttonByText(wrapper, '选择文件夹').trigger('click')
      await flushPromises()
      expect(toast).toHaveBeenCalledWith('error', '选择文件夹失败！')
      expect(wrapper.find('.scan-path input').element.value).toBe('D:/typed')
    })
  })
})
