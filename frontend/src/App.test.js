import { describe, it, expect, vi, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { fakeApi, mountWith, ok } from './test-helpers.js'
import { showLanguage } from './i18n/index.js'

vi.mock('./utils/feedback.js')

let wrapper
afterEach(() => wrapper?.unmount())

describe('App', () => {
  it('opens on the upload view and switches views from the menu', async () => {
    const router = createAppRouter(createMemoryHistory())
    router.push('/')
    await router.isReady()
    const api = fakeApi({ '/api/task/list': ok([]), '/api/getConf': ok({}), '/api/get/config': ok('') })
    wrapper = mountWith(App, api, { plugins: [router] })
    await flushPromises()
    const item = (text) => wrapper.findAll('.el-menu-item').find((i) => i.text() === text)
    expect(item('图片上传').classes()).toContain('is-active')
    expect(wrapper.find('.upload-view').exists()).toBe(true)

    await item('系统设置').trigger('click')
    // The settings view is a chunk of its own: the route changes once it has loaded.
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('setting'))
    await flushPromises()
    expect(wrapper.find('.setting-view').exists()).toBe(true)
    expect(item('系统设置').classes()).toContain('is-active')

    await item('图片上传').trigger('click')
    await flushPromises()
    expect(api.get.mock.calls.filter(([p]) => p === '/api/task/list')).toHaveLength(2)
  })

  // The kit's own texts come from the locale the app sets, in every view: an empty table,
  // the pager and the confirm popup's buttons; they follow the page's language.
  it.each([
    ['zh-CN', { menu: '图片上传', empty: '暂无数据', confirm: ['取消', '确定'], prev: '上一页', next: '下一页', page: '第 1 页' }],
    ['en', { menu: 'Upload', empty: 'No Data', confirm: ['No', 'Yes'], prev: 'Go to previous page', next: 'Go to next page', page: 'page 1' }],
  ])('shows the page and the kit in %s', async (language, texts) => {
    await showLanguage(language)
    const router = createAppRouter(createMemoryHistory())
    router.push('/')
    await router.isReady()
    const api = fakeApi({ '/api/task/list': ok([]), '/api/url/list': ok([], { count: 30 }) })
    wrapper = mountWith(App, api, { plugins: [router] })
    await flushPromises()
    expect(wrapper.find('.menu-upload').text()).toBe(texts.menu)
    expect(wrapper.find('.task-table .el-table__empty-text').text()).toBe(texts.empty)

    await wrapper.find('.prune-button').trigger('click')
    await vi.waitFor(() => {
      const buttons = [...document.querySelectorAll('.el-popconfirm button')].map((b) => b.textContent.trim())
      expect(buttons).toEqual(texts.confirm)
    })

    await router.push('/urlup')
    await flushPromises()
    expect(wrapper.find('.url-table .el-table__empty-text').text()).toBe(texts.empty)
    expect(wrapper.find('.url-pagination .btn-prev').attributes('aria-label')).toBe(texts.prev)
    expect(wrapper.find('.url-pagination .btn-next').attributes('aria-label')).toBe(texts.next)
    expect(wrapper.find('.url-pagination .el-pager li').attributes('aria-label')).toBe(texts.page)
  })
})
