import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import SettingView from './SettingView.vue'
import { toast } from '../utils/feedback.js'
import { i18n, STORED_SETTING } from '../i18n/index.js'
import { fakeApi, mountWith, ok, fail } from '../test-helpers.js'

vi.mock('../utils/feedback.js')

const ID32 = '0123456789abcdefghijABCDEFGHIJ01'
const CONF = { api: 'https://img.example.com/api/v1/upload', uid: ID32, token: ID32 }

let wrapper
beforeEach(() => vi.clearAllMocks())
afterEach(() => wrapper?.unmount())

async function mountView(routes) {
  const api = fakeApi({ '/api/getConf': ok(CONF), '/api/get/config': ok('http://127.0.0.1:1080'), ...routes })
  wrapper = mountWith(SettingView, api)
  await flushPromises()
  return api
}

const input = (cls) => wrapper.find(`.${cls} input`)

async function saveApi() {
  await wrapper.find('.save-api').trigger('click')
  await flushPromises()
}

async function saveProxy() {
  await wrapper.find('.save-proxy').trigger('click')
  await flushPromises()
}

describe('SettingView', () => {
  it('loads both groups and masks the token', async () => {
    const api = await mountView()
    expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'api' })
    expect(api.get).toHaveBeenCalledWith('/api/get/config')
    expect(input('conf-api').element.value).toBe(CONF.api)
    expect(input('conf-token').attributes('type')).toBe('password')
    expect(input('conf-proxy').element.value).toBe('http://127.0.0.1:1080')
  })

  it('takes no typing in a text field until its load has answered, a refused one too', async () => {
    let answerApi, answerProxy
    await mountView({
      '/api/getConf': ({ prefix }) => (prefix === 'api' ? new Promise((resolve) => (answerApi = resolve)) : ok({})),
      '/api/get/config': () => new Promise((resolve) => (answerProxy = resolve)),
    })
    const fields = ['conf-api', 'conf-uid', 'conf-token', 'conf-proxy']
    for (const f of fields) expect(input(f).attributes('readonly'), f).toBeDefined()
    answerApi(ok(CONF))
    answerProxy(fail('读取失败'))
    await flushPromises()
    for (const f of fields) expect(input(f).attributes('readonly'), f).toBeUndefined()
    expect(input('conf-uid').element.value).toBe(ID32)
  })

  it('heads each card with what it governs, its form named by the heading', async () => {
    await mountView()
    const cards = wrapper.findAll('.settings-card')
    expect(cards.map((c) => c.find('.settings-card__title').text())).toEqual([
      '图床设置',
      '代理设置',
      '压缩设置',
      '上传节奏',
      '界面语言 / Language',
    ])
    for (const card of cards) {
      const heading = card.find('.settings-card__title')
      expect(card.find('form').attributes('aria-labelledby')).toBe(heading.attributes('id'))
      expect(card.findAll('button').filter((b) => b.text() === '保存设置')).toHaveLength(1)
    }
  })

  // The forms are drawn without el-form: each label must still name its field.
  it('labels every field', async () => {
    await mountView()
    const labels = wrapper.findAll('.el-form-item__label')
    expect(labels.map((l) => l.text())).toEqual([
      'API URL',
      'UID',
      'Token',
      'HTTP代理',
      '图片压缩',
      '上传时保留位置信息',
      '上传速度',
      '同时上传数量',
      '跳过已上传过的相同图片',
      '界面语言',
    ])
    for (const label of labels) {
      const field = document.getElementById(label.attributes('for'))
      expect(field?.matches('input, [role="radiogroup"]')).toBe(true)
    }
    expect(wrapper.find('.conf-compress').attributes('aria-labelledby')).toBe(labels[4].attributes('id'))
  })

  it('saves every key of the loaded table, an extra one too', async () => {
    const api = await mountView({ '/api/getConf': ok({ ...CONF, extra: 'x' }), '/api/setConf': ok('') })
    await saveApi()
    expect(api.post).toHaveBeenCalledWith('/api/setConf', { ...CONF, extra: 'x' }, { prefix: 'api' })
    expect(toast).toHaveBeenCalledWith('success', '保存成功！')
  })

  it('refuses a UID of 31 characters without a request', async () => {
    const api = await mountView()
    await input('conf-uid').setValue(ID32.slice(1))
    await saveApi()
    expect(toast).toHaveBeenCalledWith('error', 'UID格式不正确！')
    expect(api.post).not.toHaveBeenCalled()
  })

  it('refuses to save an empty table api', async () => {
    await mountView({ '/api/getConf': ok({}) })
    expect(input('conf-api').element.value).toBe('')
    await saveApi()
    expect(toast).toHaveBeenCalledWith('error', 'API URL格式不正确！')
  })

  it.each([
    [ok(''), 'success', '保存成功！'],
    [fail('写入配置文件失败'), 'error', '写入配置文件失败'],
    [new Error('Network Error'), 'error', '网络错误！'],
  ])('saves an empty proxy and reports %o', async (answer, type, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const api = await mountView({ '/api/set/config': answer })
    await input('conf-proxy').setValue('')
    await saveProxy()
    expect(api.post).toHaveBeenCalledWith('/api/set/config', { http_proxy: '' })
    expect(toast).toHaveBeenCalledWith(type, message)
  })

  it('refuses a proxy given by host name', async () => {
    const api = await mountView()
    await input('conf-proxy').setValue('http://localhost:1080')
    await saveProxy()
    expect(toast).toHaveBeenCalledWith('error', 'HTTP代理地址不合法！')
    expect(api.post).not.toHaveBeenCalled()
  })

  describe('image compression', () => {
    // getConf answers the compression table as given and the image host table as CONF.
    const withCompress = (answer) => ({
      '/api/getConf': ({ prefix }) => (prefix === 'compress' ? answer : ok(CONF)),
    })
    const chosen = () => wrapper.find('.conf-compress .el-radio.is-checked').text()

    it.each([
      [ok({ mode: 'copy' }), '压缩副本上传，保留原图'],
      [ok({ mode: 'off' }), '不压缩，原图上传'],
      [ok({}), '压缩后覆盖原图'],
      [ok(null), '压缩后覆盖原图'],
      // As the uploader reads them: case does not matter, and a value naming no mode leaves photos alone.
      [ok({ mode: 'Copy' }), '压缩副本上传，保留原图'],
      [ok({ mode: 'shrink' }), '不压缩，原图上传'],
      [fail('数据查询失败！'), '压缩后覆盖原图'],
    ])('shows %o as %s', async (answer, label) => {
      vi.spyOn(console, 'log').mockImplementation(() => {})
      const api = await mountView(withCompress(answer))
      expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'compress' })
      expect(chosen()).toBe(label)
    })

    it.each([
      [ok('写入配置文件成功！'), 'success', '保存成功！'],
      [fail('写入配置文件失败'), 'error', '写入配置文件失败'],
      [new Error('Network Error'), 'error', '网络错误！'],
    ])('saves the chosen mode and reports %o', async (answer, type, message) => {
      vi.spyOn(console, 'error').mockImplementation(() => {})
      const api = await mountView({ ...withCompress(ok({ mode: 'copy' })), '/api/setConf': answer })
      await wrapper.find('.compress-off input').setValue()
      expect(chosen()).toBe('不压缩，原图上传')
      await wrapper.find('.save-compress').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledWith('/api/setConf', { mode: 'off' }, { prefix: 'compress' })
      expect(toast).toHaveBeenCalledWith(type, message)
    })
  })

  describe('location on upload', () => {
    const withUpload = (answer) => ({
      '/api/getConf': ({ prefix }) => (prefix === 'upload' ? answer : ok(CONF)),
    })
    const switchOn = () => wrapper.find('.conf-keep-location').classes('is-checked')

    it.each([
      [ok({ keep_location: 'true' }), true],
      [ok({ keep_location: 'false' }), false],
      [ok({}), false],
      [ok(null), false],
      [fail('数据查询失败！'), false],
    ])('shows %o as %s', async (answer, on) => {
      vi.spyOn(console, 'log').mockImplementation(() => {})
      const api = await mountView(withUpload(answer))
      expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'upload' })
      expect(switchOn()).toBe(on)
    })

    it('saves the switch with the mode, and not when the mode is refused', async () => {
      const api = await mountView({ ...withUpload(ok({ keep_location: 'false' })), '/api/setConf': ok('') })
      await wrapper.find('.conf-keep-location').trigger('click')
      expect(switchOn()).toBe(true)
      await wrapper.find('.save-compress').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledWith('/api/setConf', { mode: 'replace' }, { prefix: 'compress' })
      expect(api.post).toHaveBeenCalledWith('/api/setConf', { keep_location: 'true' }, { prefix: 'upload' })
      expect(toast).toHaveBeenCalledTimes(1)
      expect(toast).toHaveBeenCalledWith('success', '保存成功！')

      api.post.mockClear()
      api.post.mockResolvedValueOnce(fail('写入配置文件失败'))
      await wrapper.find('.save-compress').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledTimes(1)
      expect(toast).toHaveBeenLastCalledWith('error', '写入配置文件失败')
    })
  })

  describe('upload speed', () => {
    const withUpload = (answer) => ({
      '/api/getConf': ({ prefix }) => (prefix === 'upload' ? answer : ok(CONF)),
    })
    const pace = () => wrapper.find('.conf-pace .is-checked').text()
    const concurrency = () => wrapper.find('.conf-concurrency input').element.value
    const skipping = () => wrapper.find('.conf-skip-duplicates').classes('is-checked')

    it.each([
      [ok({ pace: 'fast', concurrency: '8', skip_duplicates: 'false' }), '快速（并发上传，尽快完成）', '8', false],
      [ok({ pace: 'FAST', concurrency: '99' }), '快速（并发上传，尽快完成）', '4', true],
      [ok({}), '标准（每 30 秒 20 张，每秒 1 张）', '4', true],
      [ok(null), '标准（每 30 秒 20 张，每秒 1 张）', '4', true],
    ])('shows %o', async (answer, shown, parallel, skip) => {
      await mountView(withUpload(answer))
      expect(pace()).toBe(shown)
      expect(concurrency()).toBe(parallel)
      expect(skipping()).toBe(skip)
    })

    it('saves the pace, the number of uploads and the switch together', async () => {
      const api = await mountView({ ...withUpload(ok({})), '/api/setConf': ok('') })
      await wrapper.find('.pace-fast input').setValue()
      await wrapper.find('.conf-concurrency input').setValue('6')
      await wrapper.find('.conf-concurrency input').trigger('change')
      await wrapper.find('.conf-skip-duplicates').trigger('click')
      await wrapper.find('.save-speed').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledWith(
        '/api/setConf',
        { pace: 'fast', concurrency: '6', skip_duplicates: 'false' },
        { prefix: 'upload' },
      )
      expect(toast).toHaveBeenCalledWith('success', '保存成功！')
    })
  })

  describe('interface language', () => {
    const withUi = (answer, saved = ok('')) => ({
      '/api/getConf': ({ prefix }) => (prefix === 'ui' ? answer : ok(CONF)),
      '/api/setConf': saved,
    })
    const chosen = () => wrapper.find('.conf-language .is-checked input').element.value
    const titles = () => wrapper.findAll('.settings-card__title').map((h) => h.text())

    it.each([
      [ok({ language: 'en' }), 'en'],
      [ok({ language: 'zh-CN' }), 'zh-CN'],
      [ok({ language: 'auto' }), 'auto'],
      [ok({ language: 'fr' }), 'auto'],
      [ok(null), 'auto'],
      [fail('数据查询失败！'), 'auto'],
    ])('shows %o as %s', async (answer, shown) => {
      const api = await mountView(withUi(answer))
      expect(api.get).toHaveBeenCalledWith('/api/getConf', { prefix: 'ui' })
      expect(chosen()).toBe(shown)
      // Loading the setting does not switch the page: the start did that already.
      expect(i18n.global.locale.value).toBe('zh-CN')
    })

    it('saves the choice and switches the page at once, telling so in the new language', async () => {
      const api = await mountView(withUi(ok({ language: 'auto' })))
      await wrapper.find('.language-en input').setValue()
      await wrapper.find('.save-language').trigger('click')
      await flushPromises()
      expect(api.post).toHaveBeenCalledWith('/api/setConf', { language: 'en' }, { prefix: 'ui' })
      expect(i18n.global.locale.value).toBe('en')
      expect(document.documentElement.lang).toBe('en')
      expect(localStorage.getItem(STORED_SETTING)).toBe('en')
      expect(titles()).toEqual(['Image host', 'Proxy', 'Compression', 'Upload pace', 'Language'])
      expect(wrapper.find('.save-api').text()).toBe('Save')
      expect(wrapper.find('.conf-compress .is-checked').text()).toBe('Compress and replace the original')
      expect(toast).toHaveBeenCalledWith('success', 'Saved!')

      // Back to the system's language: jsdom's browser speaks English first.
      await wrapper.find('.language-zh-CN input').setValue()
      await wrapper.find('.save-language').trigger('click')
      await flushPromises()
      expect(i18n.global.locale.value).toBe('zh-CN')
      expect(titles()[0]).toBe('图床设置')
    })

    it.each([
      ['refused', fail('不支持的界面语言：xx'), '不支持的界面语言：xx'],
      ['unanswered', new Error('Network Error'), '网络错误！'],
    ])('keeps the language when the save is %s', async (_, saved, shown) => {
      await mountView(withUi(ok({ language: 'zh-CN' }), saved))
      await wrapper.find('.language-en input').setValue()
      await wrapper.find('.save-language').trigger('click')
      await flushPromises()
      expect(i18n.global.locale.value).toBe('zh-CN')
      expect(localStorage.getItem(STORED_SETTING)).toBeNull()
      expect(toast).toHaveBeenCalledWith('error', shown)
    })
  })
})
