import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import TaskDetails from './TaskDetails.vue'
import { toast } from '../utils/feedback.js'
import { fakeApi, mountWith, ok, fail, blobText } from '../test-helpers.js'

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

const imagesOf = (rows, count = 45) => ok(rows, { count })

async function mountDetails(routes = {}, progress = RUNNING) {
  const api = fakeApi({
    '/api/task/images': imagesOf(ROWS),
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
  it('shows the folder, its counts and the first page of images', async () => {
    const api = await mountDetails()
    expect(api.get).toHaveBeenCalledWith('/api/task/images', { task_id: 7, page: 1 })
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

  it('pages by 20 through its own pagination', async () => {
    const second = [{ ...ROWS[0], id: 21, name: 'page2.jpg' }]
    const api = await mountDetails({
      '/api/task/images': ({ page }) => imagesOf(page === 2 ? second : ROWS),
    })
    const pager = wrapper.findAll('.details-pagination .el-pager li')
    expect(pager.map((li) => li.text())).toEqual(['1', '2', '3'])
    await pager[1].trigger('click')
    await flushPromises()
    expect(imageLoads(api).at(-1)).toEqual(['/api/task/images', { task_id: 7, page: 2 }])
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
    ['URL', 'https://img/b.png?x=1&y=2'],
    ['Markdown', '![Tom & "Jerry"](https://img/b.png?x=1&y=2)'],
    ['HTML', '<img src="https://img/b.png?x=1&amp;y=2" alt="Tom &amp; &quot;Jerry&quot;">'],
    ['BBCode', '[img]https://img/b.png?x=1&y=2[/img]'],
    ['自定义', '[Tom & "Jerry"|png](https://img/b.png?x=1&y=2)'],
  ])('copies one row as %s', async (label, link) => {
    await mountDetails({ '/api/getConf': ok({ template: '[$name|$ext]($url)' }) })
    await chooseFormat(label)
    await rows()[1].find('.details-copy').trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith(link)
    expect(toast).toHaveBeenCalledWith('success', '内容已复制！')
  })

  it('edits the custom template, uses it for a row at once and saves it', async () => {
    const api = await mountDetails({ '/api/setConf': ok('写入配置文件成功！') })
    expect(wrapper.find('.link-template').exists()).toBe(false)
    await chooseFormat('自定义')
    const input = wrapper.find('.link-template input')
    expect(input.element.value).toBe('![$name]($url)')
    await input.setValue('<$url>')
    await rows()[0].find('.details-copy').trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith('<https://img/a.jpg>')
    await click('.save-template')
    expect(api.post).toHaveBeenCalledWith('/api/setConf', { template: '<$url>' }, { prefix: 'links' })
    expect(toast).toHaveBeenCalledWith('success', '保存成功！')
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
    await wrapper.find('.link-template input').setValue('<$name>')
    await click('.copy-all')
    expect(api.post).toHaveBeenCalledWith('/api/setConf', { template: '<$name>' }, { prefix: 'links' })
    expect(api.getText.mock.calls).toEqual(exported ? [['/api/task/export', { task_id: 7, format: 'custom' }]] : [])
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

    it('downloads the CSV under the folder name', async () => {
      const csv = 'name,url,state\na.jpg,https://img/a.jpg,2\n'
      const api = await mountDetails({ '/api/task/export': ok(csv) })
      await click('.export-csv')
      expect(api.getText).toHaveBeenCalledWith('/api/task/export', { task_id: 7, format: 'csv' })
      expect(clicked).toEqual([{ href: 'blob:csv-1', download: 'holiday.csv', inPage: true }])
      const blob = URL.createObjectURL.mock.calls[0][0]
      expect(blob.type).toBe('text/csv;charset=utf-8')
      expect(await blobText(blob)).toBe(csv)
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
})
