import { describe, it, expect, vi, afterEach } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import zhCN from './zh-CN.js'
import en from './en.js'
import { effectiveLanguage, languageFromNavigator, readSetting, startLanguage, i18n, STORED_SETTING } from './index.js'
import { fakeApi, ok, fail } from '../test-helpers.js'

const SRC = join(import.meta.dirname, '..')

// Every message of a catalogue by its dotted key.
function flatten(tree, prefix = '') {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'object' ? flatten(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]],
  )
}
const placeholders = (message) => [...new Set([...message.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort()

describe('the catalogues', () => {
  const zh = new Map(flatten(zhCN))
  const english = new Map(flatten(en))

  it('have the same keys, none of them empty', () => {
    expect([...english.keys()].sort()).toEqual([...zh.keys()].sort())
    for (const [key, message] of [...zh, ...english]) {
      expect(typeof message, key).toBe('string')
      expect(message.trim(), key).not.toBe('')
    }
  })

  it('fill the same placeholders, in every plural form', () => {
    for (const [key, message] of zh) {
      expect(placeholders(english.get(key)), key).toEqual(placeholders(message))
      for (const form of english.get(key).split('|')) expect(placeholders(form), key).toEqual(placeholders(message))
    }
  })

  // A message the message compiler cannot read shows as its key, or with a brace left in it.
  it.each([
    ['zh-CN', zh],
    ['en', english],
  ])('compile in %s, every placeholder filled', (language, messages) => {
    i18n.global.locale.value = language
    for (const [key, message] of messages) {
      const values = Object.fromEntries(placeholders(message).map((name) => [name, `<${name}>`]))
      for (const count of [1, 2]) {
        const shown = i18n.global.t(key, values, count)
        expect(shown, key).not.toBe(key)
        expect(shown, key).not.toMatch(/[{}]/)
      }
    }
  })

  it('count in English', () => {
    i18n.global.locale.value = 'en'
    expect(i18n.global.t('quick.batchCount', 1)).toBe('1 image')
    expect(i18n.global.t('quick.batchCount', 3)).toBe('3 images')
    expect(i18n.global.t('history.count', { total: '10,000+' }, 10000)).toBe('10,000+ images')
    i18n.global.locale.value = 'zh-CN'
    expect(i18n.global.t('quick.batchCount', 3)).toBe('3 张')
  })
})

// Chinese on screen comes from the catalogues alone; the page's own code holds none, comments
// included, so that nothing Chinese is left behind in the English page.
describe('the page code outside the catalogues', () => {
  const CATALOGUES = new Set(['i18n/zh-CN.js', 'i18n/en.js'])
  const TEST_FILES = /\.test\.js$|^test-(helpers|setup)\.js$/
  function sources(dir) {
    return readdirSync(dir).flatMap((name) => {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) return sources(path)
      const rel = relative(SRC, path)
      if (!/\.(vue|js)$/.test(name) || TEST_FILES.test(name) || CATALOGUES.has(rel)) return []
      return [rel]
    })
  }

  it('holds no Chinese text', () => {
    const files = sources(SRC)
    expect(files).toContain('views/UploadView.vue')
    const found = []
    for (const file of files) {
      readFileSync(join(SRC, file), 'utf8')
        .split('\n')
        .forEach((line, i) => {
          if (/[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/.test(line)) found.push(`${file}:${i + 1}: ${line.trim()}`)
        })
    }
    expect(found, 'move these texts into src/i18n/zh-CN.js and en.js').toEqual([])
  })
})

function withLanguages(tags) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(tags)
}
afterEach(() => vi.restoreAllMocks())

describe('choosing the language', () => {
  it.each([
    [['zh-CN', 'en'], 'zh-CN'],
    [['zh-TW'], 'zh-CN'],
    [['ZH'], 'zh-CN'],
    [['en-GB', 'zh-CN'], 'en'],
    [['de-DE', 'zh-Hans-CN', 'en'], 'zh-CN'],
    [['de-DE', 'en-US', 'zh-CN'], 'en'],
    [['de-DE', 'fr'], 'en'],
    [[], 'en'],
  ])('follows the browser %j as %s', (tags, language) => {
    expect(languageFromNavigator(tags)).toBe(language)
    expect(effectiveLanguage('auto', tags)).toBe(language)
    expect(effectiveLanguage('nonsense', tags)).toBe(language)
  })

  it('takes a chosen language over the browser', () => {
    expect(effectiveLanguage('en', ['zh-CN'])).toBe('en')
    expect(effectiveLanguage('zh-CN', ['en-US'])).toBe('zh-CN')
  })

  it('asks the server for [ui] language, and gives up on a silent one', async () => {
    expect(await readSetting(fakeApi({ '/api/getConf': ok({ language: 'en' }) }))).toBe('en')
    expect(await readSetting(fakeApi({ '/api/getConf': ok({ language: 'xx' }) }))).toBe('auto')
    expect(await readSetting(fakeApi({ '/api/getConf': fail('数据查询失败！') }))).toBeNull()
    expect(await readSetting(fakeApi({ '/api/getConf': new Error('Network Error') }))).toBeNull()
    const silent = { get: () => new Promise(() => {}) }
    expect(await readSetting(silent, 20)).toBeNull()
  })

  it.each([
    // stored here, the server's, the browser's first language -> shown, stored after
    ['auto', ok({ language: 'auto' }), 'zh-CN', 'zh-CN', 'auto'],
    ['auto', ok({ language: 'en' }), 'zh-CN', 'en', 'en'],
    ['en', ok({ language: 'zh-CN' }), 'en-US', 'zh-CN', 'zh-CN'],
    ['en', fail('数据查询失败！'), 'zh-CN', 'en', 'en'],
    ['en', new Error('Network Error'), 'zh-CN', 'en', 'en'],
    [null, ok({}), 'de-DE', 'en', 'auto'],
  ])('starts from %s here and %o on the server, the browser in %s, in %s', async (stored, answer, tag, shown, kept) => {
    if (stored) localStorage.setItem(STORED_SETTING, stored)
    withLanguages([tag])
    await startLanguage(fakeApi({ '/api/getConf': answer }))
    await vi.waitFor(() => expect(i18n.global.locale.value).toBe(shown))
    expect(document.documentElement.lang).toBe(shown)
    expect(localStorage.getItem(STORED_SETTING)).toBe(kept)
  })

  // The start waits for the catalogue alone, never for the server.
  it('starts in the stored language while the server has not answered', async () => {
    localStorage.setItem(STORED_SETTING, 'en')
    withLanguages(['zh-CN'])
    await startLanguage({ get: () => new Promise(() => {}) })
    expect(i18n.global.locale.value).toBe('en')
  })
})

// index.html draws the menu before any script of the app runs, in the language the app will show.
describe('the frame in index.html', () => {
  const html = readFileSync(join(SRC, '..', 'index.html'), 'utf8')
  const frame = html.match(/<div id="app">[\s\S]*?<\/div>\s*<!--/)[0].replace(/<!--$/, '')
  const script = html.match(/<script>([\s\S]*?)<\/script>/)[1]
  const labels = () => [...document.querySelectorAll('#app .left-menu li span')].map((s) => s.textContent)

  function drawFrame(tags) {
    document.body.innerHTML = frame
    withLanguages(tags)
    new Function(script)()
  }

  it.each([
    [null, ['zh-CN']],
    [null, ['en-US', 'zh-CN']],
    [null, ['de-DE']],
    ['zh-CN', ['en-US']],
    ['en', ['zh-CN']],
    ['auto', ['zh-TW']],
    ['bogus', ['fr', 'en']],
  ])('labels the menu as the app will, with %s stored and the browser in %j', (stored, tags) => {
    if (stored) localStorage.setItem(STORED_SETTING, stored)
    drawFrame(tags)
    const language = effectiveLanguage(stored ?? 'auto', tags)
    expect(document.documentElement.lang).toBe(language)
    const menu = (language === 'en' ? en : zhCN).menu
    expect(labels()).toEqual([menu.upload, menu.urlup, menu.history, menu.setting])
    document.body.innerHTML = ''
  })
})
