import { describe, it, expect, vi, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import UploadView from '../views/UploadView.vue'
import URLUPView from '../views/URLUPView.vue'
import { createAppRouter } from '../router/index.js'
import { toast } from '../utils/feedback.js'
import { fakeApi, mountWith, ok, fail, HOST_SETTINGS } from '../test-helpers.js'

vi.mock('../utils/feedback.js')

let wrapper
afterEach(() => {
  wrapper?.unmount()
  vi.clearAllMocks()
})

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
    // The settings view is a chunk of its own: the route changes once it has loaded.
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('setting'))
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

describe('first-run choice of the compression mode', () => {
  const modeNotice = () => wrapper.find('.mode-notice')
  // The host settings are complete; the compression table answers as given.
  const withCompress = (compress) => ({ prefix }) => (prefix === 'compress' ? compress : ok(HOST_SETTINGS))

  async function mountUpload(compress, setConf = ok('')) {
    const api = fakeApi({
      '/api/task/list': ok([]),
      '/api/getConf': withCompress(compress),
      '/api/setConf': setConf,
    })
    wrapper = mountWith(UploadView, api)
    await flushPromises()
    return api
  }

  it('offers the three modes while none was chosen, the one in force marked', async () => {
    await mountUpload(ok({}))
    expect(modeNotice().text()).toContain('当前为「压缩后覆盖原图」：原图会被压缩后的图片替换，无法还原')
    const choices = modeNotice().findAll('.mode-choice')
    expect(choices.map((c) => c.text())).toEqual(['压缩后覆盖原图', '压缩副本上传，保留原图', '不压缩，原图上传'])
    expect(choices[0].classes()).toContain('el-button--primary')
  })

  it.each([
    ['choosing a mode saves it', (n) => n.find('.mode-choice-copy').trigger('click'), 'copy', '压缩副本上传，保留原图'],
    ['closing keeps the mode in force', (n) => n.find('.el-alert__close-btn').trigger('click'), 'replace', '压缩后覆盖原图'],
  ])('%s and asks no more', async (_, act, mode, label) => {
    const api = await mountUpload(ok({}))
    await act(modeNotice())
    await flushPromises()
    expect(api.post).toHaveBeenCalledWith('/api/setConf', { mode }, { prefix: 'compress' })
    expect(modeNotice().exists()).toBe(false)
    expect(wrapper.find('.compress-mode__name').text()).toBe(label)
  })

  it('keeps asking when the choice cannot be saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await mountUpload(ok({}), new Error('Network Error'))
    await modeNotice().find('.mode-choice-off').trigger('click')
    await flushPromises()
    expect(toast).toHaveBeenCalledWith('error', '网络错误！')
    expect(modeNotice().exists()).toBe(true)
    expect(wrapper.find('.compress-mode__name').text()).toBe('压缩后覆盖原图')
  })

  it.each([
    ['a saved mode', ok({ mode: 'replace' })],
    ['a refused load', fail('读取失败')],
  ])('asks nothing with %s', async (_, compress) => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    await mountUpload(compress)
    expect(modeNotice().exists()).toBe(false)
  })

  it('is not asked on the URL view, whose images are never the user’s own files', async () => {
    await mountView(URLUPView, ok({}))
    expect(modeNotice().exists()).toBe(false)
  })
})
