import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import UploadView from '../views/UploadView.vue'
import URLUPView from '../views/URLUPView.vue'
import { createAppRouter } from '../router/index.js'
import { fakeApi, mountWith, ok, fail, HOST_SETTINGS } from '../test-helpers.js'

let wrapper
afterEach(() => wrapper?.unmount())

async function mountView(view, conf) {
  const router = createAppRouter(createMemoryHistory())
  router.push(view === UploadView ? '/' : '/urlup')
  await router.isReady()
  const api = fakeApi({ '/api/task/list': ok([]), '/api/url/list': ok([], { count: 0 }), '/api/getConf': conf })
  wrapper = mountWith(view, api, { plugins: [router] })
  await flushPromises()
  return { api, router }
}

const notice = () => wrapper.find('.settings-notice')

describe.each([
  ['UploadView', UploadView],
  ['URLUPView', URLUPView],
])('%s first-run notice', (_, view) => {
  it.each([
    ['no table api', ok({})],
    ['a null answer', ok(null)],
    ['an empty token', ok({ ...HOST_SETTINGS, token: '' })],
    ['a blank address', ok({ ...HOST_SETTINGS, api: '  ' })],
  ])('shows the notice with %s and links to the settings', async (_, conf) => {
    const { api, router } = await mountView(view, conf)
    expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'api' })
    expect(notice().text()).toContain('尚未完成图床设置（API URL、UID、Token），请先前往设置')
    await notice().find('.settings-notice__link').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('setting')
  })

  it.each([
    ['complete settings', ok(HOST_SETTINGS)],
    ['a refused load', fail('读取失败')],
    ['a load without answer', new Error('Network Error')],
  ])('shows no notice with %s', async (_, conf) => {
    await mountView(view, conf)
    expect(notice().exists()).toBe(false)
  })
})
