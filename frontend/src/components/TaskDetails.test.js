import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import TaskDetails from './TaskDetails.vue'
import { toast } from '../utils/feedback.js'
import { fakeApi, mountWith, ok, fail, blobBytes } from '../test-helpers.js'

vi.mock('../utils/feedback.js')

const TASK = { id: 7, path: '/home/ann/Pictures/holiday', number: 4, state: 0, created_at: 1, updated_at: 1 }
const ROWS = [
  {
    id: 1,
    name: 'a.jpg',
    relative_path: 'a.jpg',
    url: 'https://img/a.jpg',
    thumbnail_url: 'https://img/t/a.jpg',
    image_width: 1920,
    image_height: 1080,
    size: 1258291,
    state: 2,
    updated_at: 1688540587,
  },
  {
    id: 2,
    name: 'Tom & "Jerry".png',
    relative_path: 'sub/Tom & "Jerry".png',
    url: 'https://img/b.png?x=1&y=2',
    thumbnail_url: '',
    image_width: 640,
    image_height: 480,
    size: 512,
    state: 2,
    updated_at: 1688540587,
  },
  // Not uploaded: no link, no thumbnail, no dimensions yet.
  ...[
    [3, 'c.png', 0, 1],
    [4, 'd.png', 2048, 0],
  ].map(([id, name, size, state]) => ({
    id,
    name,
    relative_path: name,
    url: '',
    thumbnail_url: '',
    image_width: 0,
    image_height: 0,
    size,
    state,
    updated_at: 1,
  })),
]
// 45 rows: 25 uploaded, 2 failed, the rest waiting.
const RUNNING = { total: 45, complete: 27, fail: 2, percent: 60 }
const FINISHED = { total: 45, complete: 45, fail: 2, percent: -1 }

let wrapper
let writeText
beforeEach(() => {
  vi.clearAllMocks()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  writeText = vi.fn().mockResolvedValue()
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

// The server writes each row's link in the asked format; here the format and the stored
// template are spelt into it, so that a test sees which answer a copied link came from.
const imagesOf = (rows, count = 45, { format = 'url', template = '' } = {}) =>
  ok(
    rows.map((row) => ({ ...row, link: row.url ? `${format}${template && `(${template})`}:${row.url}` : '' })),
    { count },
  )

async function mountDetails(routes = {}, progress = RUNNING) {
  const api = fakeApi({
    '/api/task/images': ({ format }) => imagesOf(ROWS, 45, { format }),
    '/api/getConf': ok({}),
    ...routes,
  })
  wrapper = mountWith(TaskDetails, api, { props: { modelValue: true, task: TASK, progress } })
  await flushPromises()
  return api
}

const rows = () => wrapper.findAll('.details-table .el-table__body tbody tr')
const imageLoads = (api) => api.get.mock.calls.filter(([path]) => path === '/api/task/images')

async function chooseFormat(label) {
  const option = wrapper.findAll('.link-format label').find((l) => l.text() === label)
  await option.find('input').setValue()
}

async function click(selector) {
  await wrapper.find(selector).trigger('click')
  await flushPromises()
}

describe('TaskDetails', () => {
  it('shows a row that waits to be tried again with its attempts', async () => {
    const waiting = { ...ROWS[3], id: 9, name: 'w.png', state: 0, attempts: 3 }
    await mountDetails({ '/api/task/images': imagesOf([ROWS[3], waiting], 2, {}) })
    expect(rows().map((r) => r.find('.details-state').text())).toEqual(['等待上传', '等待重试'])
    expect(rows()[1].find('.details-attempts').text()).toBe('已试 3 次')
    expect(rows()[0].find('.details-attempts').exists()).toBe(false)
  })

  it('shows the folder, its counts and the first page of images', async () => {
    const api = await mountDetails()
    expect(api.get).toHaveBeenCalledWith('/api/task/images', { task_id: 7, page: 1, format: 'url' })
    expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'links' })
    expect(wrapper.find('.details-path').text()).toBe(TASK.path)
    expect(wrapper.find('.details-total').text()).toBe('总数 45')
    expect(wrapper.find('.details-uploaded').text()).toBe('已上传 25')
    expect(wrapper.find('.details-failed').text()).toBe('失败 2')

    const cells = (cls) => rows().map((r) => r.find(cls).text())
    expect(rows()).toHaveLength(4)
    expect(rows()[1].text()).toContain('Tom & "Jerry".png')
    expect(cells('.details-size')).toEqual(['1.2 MB', '512 B', '0 B', '2 KB'])
    expect(cells('.details-dimensions')).toEqual(['1920×1080', '640×480', '-', '-'])
    expect(cells('.details-state')).toEqual(['已上传', '已上传', '上传失败', '等待上传'])
    expect(rows().map((r) => r.find('.details-copy').exists())).toEqual([true, true, false, false])

    const thumb = rows()[0].find('img.details-thumb')
    expect(thumb.attributes('src')).toBe('https://img/t/a.jpg')
    expect(thumb.attributes('loading')).toBe('lazy')
    expect(rows()[1].find('img').exists()).toBe(false)
    expect(rows()[1].find('.details-thumb-none').exists()).toBe(true)
  })

  it('shows the empty box for a thumbnail that does not load, also once the rows come again', async () => {
    await mountDetails()
    await rows()[0].find('img.details-thumb').trigger('error')
    expect(rows()[0].find('img').exists()).toBe(false)
    expect(rows()[0].find('.details-thumb-none').exists()).toBe(true)
    await chooseFormat('Markdown')
    await flushPromises()
    expect(rows()[0].find('img').exists()).toBe(false)
    expect(rows()[0].find('.details-thumb-none').exists()).toBe(true)
  })

  it('pages by 20 through its own pagination', async () => {
    const second = [{ ...ROWS[0], id: 21, name: 'page2.jpg' }]
    const api = await mountDetails({
      '/api/task/images': ({ page }) => imagesOf(page === 2 ? second : ROWS),
    })
    const pager = wrapper.findAll('.details-pagination .el-pager li')
    expect(pager.map((li) => li.text())).toEqual(['1', '2', '3'])
    await pager[1].trigger('click')
    await flushPromises()
    expect(imageLoads(api).at(-1)).toEqual(['/api/task/images', { task_id: 7, page: 2, format: 'url' }])
    expect(rows()).toHaveLength(1)
    expect(rows()[0].text()).toContain('page2.jpg')
  })

  it("drops a late answer for the task shown before", async () => {
    let answerFirst
    const api = await mountDetails({
      '/api/task/images': ({ task_id }) =>
        task_id === 7 ? new Promise((resolve) => (answerFirst = resolve)) : imagesOf([ROWS[3]], 1),
    })
    await wrapper.setProps({ task: { ...TASK, id: 8, path: '/home/ann/Pictures/other' } })
    await flushPromises()
    answerFirst(imagesOf(ROWS))
    await flushPromises()
    expect(imageLoads(api).map(([, params]) => params.task_id)).toEqual([7, 8])
    expect(rows().map((r) => r.findAll('td')[1].text())).toEqual(['d.png'])
    expect(wrapper.find('.details-total').text()).toBe('总数 1')
  })

  it.each([
    ['URL', 'url'],
    ['Markdown', 'markdown'],
    ['HTML', 'html'],
    ['BBCode', 'bbcode'],
    ['自定义', 'custom'],
  ])('reloads the page in %s and copies the link the server wrote for the row', async (label, format) => {
    const api = await mountDetails({ '/api/getConf': ok({ template: '[$name]($url)' }) })
    await chooseFormat(label)
    await flushPromises()
    expect(imageLoads(api).at(-1)).toEqual(['/api/task/images', { task_id: 7, page: 1, format }])
    await rows()[1].find('.details-copy').trigger('click')
    await flushPromises()
    expect(writeText.mock.calls).toEqual([[`${format}:https://img/b.png?x=1&y=2`]])
    expect(toast).toHaveBeenCalledWith('success', '内容已复制！')
    expect(api.post).not.toHaveBeenCalled()
  })

  describe('custom template', () => {
    // A server that fills custom links from what /api/setConf last stored.
    function storingServer(saved = ok('写入配置文件成功！')) {
      let stored = '![$name]($url)'
      return {
        '/api/setConf': (fields) => {
          if (saved.code === 200) stored = fields.template
          return saved
        },
        '/api/task/images': ({ format }) => imagesOf(ROWS, 45, { format, template: format === 'custom' ? stored : '' }),
      }
    }

    async function editTemplate(text) {
      await chooseFormat('自定义')
      await flushPromises()
      await wrapper.find('.link-template input').setValue(text)
    }

    it('saves an edited template before copying a row, then copies the link fetched anew', async () => {
      const api = await mountDetails(storingServer())
      expect(wrapper.find('.link-template').exists()).toBe(false)
      await editTemplate('<$url>')
      const loads = imageLoads(api).length
      await rows()[0].find('.details-copy').trigger('click')
      await flushPromises()
      expect(api.post.mock.calls).toEqual([['/api/setConf', { template: '<$url>' }, { prefix: 'links' }]])
      expect(imageLoads(api)).toHaveLength(loads + 1)
      expect(api.post.mock.invocationCallOrder[0]).toBeLessThan(api.get.mock.invocationCallOrder.at(-1))
      expect(writeText.mock.calls).toEqual([['custom(<$url>):https://img/a.jpg']])
      expect(toast.mock.calls).toEqual([['success', '内容已复制！']])

      // Stored now: the next row is copied from the rows as they are.
      await rows()[1].find('.details-copy').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledTimes(1)
      expect(writeText.mock.calls.at(-1)).toEqual(['custom(<$url>):https://img/b.png?x=1&y=2'])
    })

    it('copies nothing when the edited template cannot be saved', async () => {
      const api = await mountDetails(storingServer(fail('写入配置文件失败')))
      await editTemplate('<$url>')
      const loads = imageLoads(api).length
      await rows()[0].find('.details-copy').trigger('click')
      await flushPromises()
      expect(imageLoads(api)).toHaveLength(loads)
      expect(writeText).not.toHaveBeenCalled()
      expect(toast.mock.calls).toEqual([['error', '写入配置文件失败']])
    })

    it('reloads the rows once 保存模板 has stored the template', async () => {
      const api = await mountDetails(storingServer())
      await editTemplate('$name: $url')
      await click('.save-template')
      expect(api.post).toHaveBeenCalledWith('/api/setConf', { template: '$name: $url' }, { prefix: 'links' })
      expect(toast).toHaveBeenCalledWith('success', '保存成功！')
      await rows()[0].find('.details-copy').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledTimes(1)
      expect(writeText).toHaveBeenCalledWith('custom($name: $url):https://img/a.jpg')
    })
  })

  it.each([
    ['the exported links', ok('![a](https://img/a.jpg)\n![b](https://img/b.png)\n'), ['success', '内容已复制！']],
    ['the refusal', fail('任务不存在'), ['error', '任务不存在']],
    ['a failed copy', new Error('Network Error'), ['error', '复制失败！']],
  ])('copies the whole task through the export route and shows %s', async (_, answer, shown) => {
    const api = await mountDetails({ '/api/task/export': answer })
    await chooseFormat('Markdown')
    await click('.copy-all')
    expect(api.getText).toHaveBeenCalledWith('/api/task/export', { task_id: 7, format: 'markdown' })
    expect(writeText.mock.calls).toEqual(answer.code === 200 ? [[answer.data]] : [])
    expect(toast.mock.calls).toEqual([shown])
  })

  it.each([
    ['saved first, then exported', ok('写入配置文件成功！'), true],
    ['not exported when it cannot be saved', fail('写入配置文件失败'), false],
  ])('copies all in an edited custom template: %s', async (_, saved, exported) => {
    const api = await mountDetails({ '/api/setConf': saved, '/api/task/export': ok('<a>\n') })
    await chooseFormat('自定义')
    await flushPromises()
    await wrapper.find('.link-template input').setValue('<$name>')
    const loads = imageLoads(api).length
    await click('.copy-all')
    expect(api.post).toHaveBeenCalledWith('/api/setConf', { template: '<$name>' }, { prefix: 'links' })
    expect(api.getText.mock.calls).toEqual(exported ? [['/api/task/export', { task_id: 7, format: 'custom' }]] : [])
    // The rows' links follow the stored template.
    expect(imageLoads(api)).toHaveLength(exported ? loads + 1 : loads)
    expect(toast).not.toHaveBeenCalledWith('success', '保存成功！')
    if (!exported) expect(toast.mock.calls).toEqual([['error', '写入配置文件失败']])

    // Saved once, it is not saved again.
    if (exported) {
      await click('.copy-all')
      expect(api.post).toHaveBeenCalledTimes(1)
    }
  })

  describe('export', () => {
    let clicked
    beforeEach(() => {
      clicked = []
      URL.createObjectURL = vi.fn(() => 'blob:csv-1')
      URL.revokeObjectURL = vi.fn()
      vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
        clicked.push({ href: this.getAttribute('href'), download: this.download, inPage: document.body.contains(this) })
      })
    })
    afterEach(() => {
      delete URL.createObjectURL
      delete URL.revokeObjectURL
    })

    it.each([
      ['the name the server gives', '假期 (1)-csv.csv', '假期 (1)-csv.csv'],
      ['task.csv without one', '', 'task.csv'],
    ])('downloads the CSV under %s', async (_, fileName, saved) => {
      const csv = 'name,url,state\na.jpg,https://img/a.jpg,2\n'
      const api = await mountDetails({ '/api/task/export': ok(csv, { fileName }) })
      await click('.export-csv')
      expect(api.getText).toHaveBeenCalledWith('/api/task/export', { task_id: 7, format: 'csv' })
      expect(clicked).toEqual([{ href: 'blob:csv-1', download: saved, inPage: true }])
      const blob = URL.createObjectURL.mock.calls[0][0]
      expect(blob.type).toBe('text/csv;charset=utf-8')
      // With the byte-order mark that spreadsheets read UTF-8 by.
      const bytes = await blobBytes(blob)
      expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf])
      expect(new TextDecoder().decode(bytes)).toBe(csv)
      expect(document.querySelector('a[download]')).toBeNull()
    })

    it('downloads nothing when the export is refused', async () => {
      await mountDetails({ '/api/task/export': fail('任务不存在') })
      await click('.export-csv')
      expect(clicked).toEqual([])
      expect(toast).toHaveBeenCalledWith('error', '任务不存在')
    })
  })

  describe('refresh', () => {
    beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }))

    it('reloads the shown page every 10 s while the task runs, and stops when closed or gone', async () => {
      const api = await mountDetails()
      expect(imageLoads(api)).toHaveLength(1)
      vi.advanceTimersByTime(10000)
      await flushPromises()
      expect(imageLoads(api)).toHaveLength(2)

      await wrapper.setProps({ modelValue: false })
      vi.advanceTimersByTime(30000)
      expect(imageLoads(api)).toHaveLength(2)

      // Opened again it starts over on the first page and refreshes again.
      await wrapper.setProps({ modelValue: true })
      await flushPromises()
      expect(imageLoads(api)).toHaveLength(3)
      vi.advanceTimersByTime(10000)
      expect(imageLoads(api)).toHaveLength(4)

      wrapper.unmount()
      wrapper = null
      vi.advanceTimersByTime(30000)
      expect(imageLoads(api)).toHaveLength(4)
    })

    it.each([
      ['a finished task', FINISHED, [ROWS[0]], 1],
      ['a task whose shown page still waits', FINISHED, ROWS, 4],
    ])('%s', async (_, progress, shown, loads) => {
      const api = await mountDetails({ '/api/task/images': imagesOf(shown) }, progress)
      vi.advanceTimersByTime(30000)
      await flushPromises()
      expect(imageLoads(api)).toHaveLength(loads)
    })

    it('stops once the task has finished', async () => {
      const api = await mountDetails({ '/api/task/images': imagesOf([ROWS[0]]) })
      vi.advanceTimersByTime(10000)
      await wrapper.setProps({ progress: FINISHED })
      vi.advanceTimersByTime(30000)
      expect(imageLoads(api)).toHaveLength(2)
    })
  })
  describe('watching', () => {
    const WATCHED = { ...TASK, watching: true }

    it('turns watching on through the switch and tells the list', async () => {
      const api = await mountDetails()
      expect(wrapper.find('.details-watching').exists()).toBe(false)
      expect(wrapper.find('.watch-switch').text()).toContain('自动上传新图片')
      expect(wrapper.find('.watch-switch input').element.checked).toBe(false)
      await click('.watch-switch')
      expect(api.post).toHaveBeenCalledWith('/api/task/watch', { task_id: 7, on: 1 })
      expect(toast).toHaveBeenCalledWith('success', '已开启自动上传新图片')
      expect(wrapper.emitted('watching')).toEqual([[true]])
    })

    it('shows a watched task with its tag and turns watching off', async () => {
      const api = fakeApi({ '/api/task/images': imagesOf(ROWS), '/api/getConf': ok({}) })
      wrapper = mountWith(TaskDetails, api, { props: { modelValue: true, task: WATCHED, progress: RUNNING } })
      await flushPromises()
      expect(wrapper.find('.details-watching').text()).toBe('监视中')
      expect(wrapper.find('.watch-switch input').element.checked).toBe(true)
      await click('.watch-switch')
      expect(api.post).toHaveBeenCalledWith('/api/task/watch', { task_id: 7, on: 0 })
      expect(wrapper.emitted('watching')).toEqual([[false]])
    })

    it.each([
      ['refused', fail('最多同时监视 32 个文件夹'), '最多同时监视 32 个文件夹'],
      ['unanswered', new Error('Network Error'), '设置失败！'],
    ])('keeps the switch as it was when the request is %s', async (_, answer, message) => {
      await mountDetails({ '/api/task/watch': answer })
      await click('.watch-switch')
      expect(toast).toHaveBeenCalledWith('error', message)
      expect(wrapper.emitted('watching')).toBeUndefined()
      expect(wrapper.find('.watch-switch input').element.checked).toBe(false)
    })

    it('keeps reloading a finished task while its folder is watched', async () => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
      const api = fakeApi({ '/api/task/images': imagesOf([ROWS[0]]), '/api/getConf': ok({}) })
      wrapper = mountWith(TaskDetails, api, { props: { modelValue: true, task: WATCHED, progress: FINISHED } })
      await flushPromises()
      vi.advanceTimersByTime(20000)
      await flushPromises()
      expect(imageLoads(api)).toHaveLength(3)
      await wrapper.setProps({ task: TASK })
      vi.advanceTimersByTime(30000)
      expect(imageLoads(api)).toHaveLength(3)
    })
  })
})
