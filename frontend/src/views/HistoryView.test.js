import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import HistoryView from './HistoryView.vue'
import { fakeApi, mountWith, ok, buttonByText } from '../test-helpers.js'

vi.mock('../utils/feedback.js')
vi.mock('element-plus', async (original) => ({
  ...(await original()),
  ElMessageBox: { confirm: vi.fn(() => Promise.resolve('confirm')) },
}))

const item = (id) => ({
  kind: id % 2 ? 'image' : 'url',
  id,
  name: `p${id}.png`,
  source: id % 2 ? 'folder' : 'url',
  origin: id % 2 ? '/pics' : `https://a.example/${id}.png`,
  task_id: id % 2 ? 7 : 0,
  url: `https://img.example/${id}.png`,
  thumbnail_url: `https://img.example/${id}.th.png`,
  link: `https://img.example/${id}.png`,
  width: 40,
  height: 30,
  size: 1000,
  uploaded_at: 1764576000 - id,
})
const PAGE = Array.from({ length: 60 }, (_, i) => item(i + 1))

let wrapper
beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

async function mountView(routes = {}) {
  const api = fakeApi({
    '/api/getConf': ok({ layout: 'list' }),
    '/api/history': ok({ items: PAGE, total: 10000, total_capped: true, cursor: '99' }),
    ...routes,
  })
  wrapper = mountWith(HistoryView, api)
  await flushPromises()
  return api
}

const historyCalls = (api) => api.get.mock.calls.filter(([path]) => path === '/api/history')

describe('HistoryView', () => {
  it('draws only the rows on screen, in the layout the configuration remembers', async () => {
    const api = await mountView()
    expect(historyCalls(api)[0][1]).toMatchObject({ q: '', source: '', limit: 60, format: 'url' })
    expect(wrapper.find('.history-list').exists()).toBe(true)
    const drawn = wrapper.findAll('.history-item')
    expect(drawn.length).toBeGreaterThan(0)
    expect(drawn.length).toBeLessThan(PAGE.length)
    expect(wrapper.find('.history-count').text()).toContain('10,000+')
  })

  it('searches once the typing pauses', async () => {
    const api = await mountView()
    await wrapper.find('.history-search input').setValue('截')
    await wrapper.find('.history-search input').setValue('截图')
    expect(historyCalls(api)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(300)
    await flushPromises()
    expect(historyCalls(api)).toHaveLength(2)
    expect(historyCalls(api)[1][1]).toMatchObject({ q: '截图' })
  })

  it('acts on every result of the search and shows why an item failed', async () => {
    const api = await mountView({
      '/api/history/delete': ok({ done: 0, failed: [{ kind: 'image', id: 1, reason: 'HTTP 403: the deletion key is wrong' }] }),
    })
    await buttonByText(wrapper, '选择全部结果').trigger('click')
    await buttonByText(wrapper, '在图床删除').trigger('click')
    await flushPromises()
    expect(api.postJson).toHaveBeenCalledWith('/api/history/delete', { query: { q: '', source: '' } })
    expect(wrapper.find('[data-key="image:1"] .history-reason').text()).toBe('HTTP 403: the deletion key is wrong')
  })

  it('sends the clicked items with Ctrl and Shift', async () => {
    const api = await mountView({ '/api/history/forget': ok({ done: 3, failed: [] }) })
    const at = (key) => wrapper.find(`[data-key="${key}"]`)
    await at('image:1').trigger('click')
    await at('image:3').trigger('click', { shiftKey: true })
    await at('url:2').trigger('click', { ctrlKey: true })
    await buttonByText(wrapper, '从历史中移除').trigger('click')
    await flushPromises()
    expect(api.postJson).toHaveBeenCalledWith('/api/history/forget', {
      items: [
        { kind: 'image', id: 1 },
        { kind: 'image', id: 3 },
      ],
    })
  })
})
