import axios from 'axios'
import { inject } from 'vue'
import { currentLanguage } from '../i18n/index.js'

// The process's own API server; there is no setting for it.
export const API_BASE = 'http://localhost:11280'

export const API_CLIENT = Symbol('vexilo-api-client')

// Reads an answer as the envelope {code, msg, data, count}. A body that is not
// a JSON object counts as a network failure, like a missing answer.
function readEnvelope(body) {
  if (body === null || typeof body !== 'object') {
    throw new Error('answer is not an envelope')
  }
  return { code: body.code, msg: body.msg, data: body.data, count: body.count }
}

function header(headers, wanted) {
  for (const [name, value] of Object.entries(headers ?? {})) {
    if (name.toLowerCase() === wanted) return String(value)
  }
  return ''
}

// The file name a Content-Disposition header gives: filename* (RFC 5987, UTF-8 and
// percent-encoded) where present and readable, since it can carry any name; else the plain
// filename, quoted or not. '' when the header names no file.
export function dispositionFileName(disposition) {
  const text = String(disposition ?? '')
  const extended = /(?:^|;)\s*filename\*\s*=\s*([^;]*)/i.exec(text)
  const encoded = extended && /^\s*utf-8'[^']*'(\S*)\s*$/i.exec(extended[1])
  if (encoded) {
    try {
      const name = decodeURIComponent(encoded[1])
      if (name) return name
    } catch {
      // Not percent-encoding after all: the plain filename stands.
    }
  }
  const plain = /(?:^|;)\s*filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))/i.exec(text)
  if (!plain) return ''
  return plain[1] !== undefined ? plain[1].replace(/\\(.)/g, '$1') : plain[2].trim()
}

// A file's answer as an envelope: the text with the file name its Content-Disposition gives,
// or the envelope of a refusal.
function textAnswer(res) {
  if (header(res.headers, 'content-type').toLowerCase().startsWith('application/json')) {
    return readEnvelope(JSON.parse(res.data))
  }
  return {
    code: 200,
    msg: 'success',
    data: typeof res.data === 'string' ? res.data : '',
    fileName: dispositionFileName(header(res.headers, 'content-disposition')),
  }
}

// get(path, params), post(path, fields, params) and postForm(path, form) resolve with the
// envelope and reject on network failure (no answer, or an HTTP status outside 200-299).
// getText(path, params) is for routes that answer with a file (an export): a text body
// resolves as {code: 200, msg: 'success', data: text, fileName}, fileName being the one
// its Content-Disposition gives ('' without one), while a refusal comes as a JSON envelope
// and resolves as such, so callApi treats both like any other answer.
// Requests go through XMLHttpRequest, which the desktop window's engine and every browser
// offer, rather than whichever adapter axios would pick.
// Every request names the language the page shows (Accept-Language), so that the server
// writes its messages in it; the page shows them as they come.
export function createApiClient(http = createHttp()) {
  return {
    async get(path, params) {
      const res = await http.get(path, { params })
      return readEnvelope(res.data)
    },
    async post(path, fields, params) {
      const body = new URLSearchParams()
      for (const [key, value] of Object.entries(fields)) {
        body.append(key, value == null ? '' : String(value))
      }
      const res = await http.post(path, body, { params })
      return readEnvelope(res.data)
    },
    // A multipart form (a FormData of files and text fields); the engine writes its boundary.
    // `timeout` in ms, none when 0.
    async postForm(path, form, { timeout = 0 } = {}) {
      const res = await http.post(path, form, { timeout })
      return readEnvelope(res.data)
    },
    // A JSON body, for the routes that name rows by a list or a query (the history's actions).
    async postJson(path, body) {
      const res = await http.post(path, body, { headers: { 'Content-Type': 'application/json' } })
      return readEnvelope(res.data)
    },
    // The same for a route that answers with a file, read as getText reads it.
    async postJsonText(path, body) {
      const res = await http.post(path, body, {
        headers: { 'Content-Type': 'application/json' },
        responseType: 'text',
      })
      return textAnswer(res)
    },
    async getText(path, params) {
      // Kept as text, so that a text body that happens to look like JSON stays what it is.
      const res = await http.get(path, { params, responseType: 'text' })
      return textAnswer(res)
    },
  }
}

export function createHttp() {
  const http = axios.create({ baseURL: API_BASE, adapter: 'xhr' })
  http.interceptors.request.use((config) => {
    config.headers.set('Accept-Language', currentLanguage())
    return config
  })
  return http
}

export const isSuccess = (answer) => answer.code === 200

export function useApi() {
  const client = inject(API_CLIENT, null)
  if (!client) throw new Error('no API client provided')
  return client
}
