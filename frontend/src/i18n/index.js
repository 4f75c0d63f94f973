import { shallowRef } from 'vue'
import { createI18n } from 'vue-i18n'

// The languages the page speaks, by the tag it sends as Accept-Language and saves as [ui] language.
export const LANGUAGES = Object.freeze(['zh-CN', 'en'])
// The setting's values: the two languages, or `auto` for the system's language.
export const LANGUAGE_SETTINGS = Object.freeze(['auto', ...LANGUAGES])

// Each language's catalogue is a chunk of its own: the page loads only the one it shows.
const CATALOGUES = {
  'zh-CN': () => import('./zh-CN.js'),
  en: () => import('./en.js'),
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh-CN',
  messages: {},
  // A missing key shows as the key; the catalogue test keeps both languages complete.
  missingWarn: false,
  fallbackWarn: false,
})

// The kit's own texts (pagination, dialogs, empty tables, date pickers) in the language shown.
export const elementLocale = shallowRef(null)
const elementLocales = {}

// For script code outside components (toasts, validators); components use useI18n().
export const t = (...args) => i18n.global.t(...args)

export const currentLanguage = () => i18n.global.locale.value

// `auto`: the first of the browser's languages that is Chinese or English decides; with
// neither, English. The desktop window puts the system's language first in that list.
export function languageFromNavigator(languages) {
  for (const tag of languages ?? []) {
    const lower = String(tag).toLowerCase()
    if (lower.startsWith('zh')) return 'zh-CN'
    if (lower.startsWith('en')) return 'en'
  }
  return 'en'
}

export const settingOf = (value) => (LANGUAGE_SETTINGS.includes(value) ? value : 'auto')

export function effectiveLanguage(setting, languages = globalThis.navigator?.languages) {
  const chosen = settingOf(setting)
  return chosen === 'auto' ? languageFromNavigator(languages) : chosen
}

// The setting as last seen, kept in the browser so that the next start (and the frame that
// index.html draws before any script) shows the right language at once.
export const STORED_SETTING = 'vexilo.language'

export function storedSetting() {
  try {
    return settingOf(globalThis.localStorage?.getItem(STORED_SETTING))
  } catch {
    return 'auto'
  }
}

export function storeSetting(setting) {
  try {
    globalThis.localStorage?.setItem(STORED_SETTING, settingOf(setting))
  } catch {
    // Storage refused (private mode): the next start asks the server again.
  }
}

// Registers an already loaded catalogue module (its default export the page's texts, its
// elementLocale the kit's).
export function addCatalogue(language, catalogue) {
  i18n.global.setLocaleMessage(language, catalogue.default)
  elementLocales[language] = catalogue.elementLocale
}

// Shows `language` ('zh-CN' or 'en'), loading its catalogue first when needed.
export async function showLanguage(language) {
  if (!LANGUAGES.includes(language)) throw new Error(`no catalogue for ${language}`)
  if (!i18n.global.availableLocales.includes(language) || !elementLocales[language]) {
    addCatalogue(language, await CATALOGUES[language]())
  }
  i18n.global.locale.value = language
  elementLocale.value = elementLocales[language]
  if (globalThis.document) document.documentElement.lang = language
}

// Shows the language a setting means and keeps the setting for the next start.
export async function applySetting(setting) {
  storeSetting(setting)
  await showLanguage(effectiveLanguage(setting))
}

// The setting [ui] language as the server has it; null when it does not answer in `ms`.
export function readSetting(api, ms = 2000) {
  const answer = api.get('/api/getConf', { prefix: 'ui' }).then(
    (reply) => (reply.code === 200 ? settingOf(reply.data?.language) : null),
    () => null,
  )
  let timer
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)))
  return Promise.race([answer, late]).finally(() => clearTimeout(timer))
}

// The language to start in: the setting as last seen in this browser, whose catalogue alone
// the start waits for. The server is asked meanwhile; when its setting differs (a first start
// in this browser, or the setting changed in the file) the page switches once it answers. The
// desktop window hands the page the system's language or the setting it has, so there the two
// agree from the start.
export async function startLanguage(api) {
  const stored = storedSetting()
  readSetting(api)
    .then((saved) => (saved !== null && saved !== storedSetting() ? applySetting(saved) : null))
    .catch((err) => console.error('no catalogue', err))
  await applySetting(stored)
}
