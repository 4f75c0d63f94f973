import { t } from '../i18n/index.js'

// Each check returns the message to show, in the language shown, or '' when the value passes.

export function checkScanPath(path) {
  if (path === '') return t('validate.pathEmpty')
  if (path.length < 6) return t('validate.pathWrong')
  return ''
}

export const MAX_URL_LINES = 500

// Returns { error } or { text: the cleaned lines joined by line feeds }.
export function cleanUrlList(text) {
  if (text === '') return { error: t('validate.urlsEmpty') }
  const lines = text.split('\n')
  if (lines.length > MAX_URL_LINES) return { error: t('validate.urlsTooMany') }
  const kept = []
  for (const line of lines) {
    if (line === '' || line === ' ') continue
    const url = line.trim()
    if (!url.startsWith('http://') && !url.startsWith('https://')) {
      return { error: t('validate.urlWrong', { url }) }
    }
    kept.push(url)
  }
  return { text: kept.join('\n') }
}

export const API_URL_RE = /^(https|http):\/\/[^\s/$.?#].[^\s]*$/
export const UID_TOKEN_RE = /^[a-zA-Z0-9]{32}$/
export const PROXY_RE = /^https?:\/\/(www\.)?(?:\d{1,3}\.){3}\d{1,3}(:\d{1,5})?(\/\S*)?$/

const asText = (v) => (typeof v === 'string' ? v : '')

// The first failing check alone is reported, in the order API URL, UID, Token.
export function checkApiSettings(conf) {
  if (!API_URL_RE.test(asText(conf.api))) return t('validate.apiUrlWrong')
  if (!UID_TOKEN_RE.test(asText(conf.uid))) return t('validate.uidWrong')
  if (!UID_TOKEN_RE.test(asText(conf.token))) return t('validate.tokenWrong')
  return ''
}

// An empty proxy passes: it clears the setting.
export function checkProxy(proxy) {
  if (proxy === '' || proxy == null) return ''
  return PROXY_RE.test(asText(proxy)) ? '' : t('validate.proxyWrong')
}

// Whether the table `api` (as /api/getConf gives it) lacks one of the values every upload
// sends to the image host.
export function hostSettingsMissing(table) {
  const conf = table && typeof table === 'object' ? table : {}
  return ['api', 'uid', 'token'].some((key) => typeof conf[key] !== 'string' || conf[key].trim() === '')
}
