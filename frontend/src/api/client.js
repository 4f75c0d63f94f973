import axios from 'axios'
import { inject } from 'vue'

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

function contentType(headers) {
  for (const [name, value] of Object.entries(headers ?? {})) {
    if (name.toLowerCase() === 'content-type') return String(value).toLowerCase()
  }
  return ''
}

// get(path, params) and post(path, fields, params) resolve with the envelope and
// reject on network failure (no answer, or an HTTP status outside 200-299).
// getText(path, params) is for routes that answer with a file (an export): a text body
// resolves as {code: 200, msg: 'success', data: text}, while a refusal comes as a JSON
// envelope and resolves as such, so callApi treats both like any other answer.
// XMLHttpRequest, as the desktop window's engine and every browser offer it; the bundle
// leaves axios's fetch adapter out (build-tools/unused-parts.js).
export function createApiClient(http = axios.create({ baseURL: API_BASE, adapter: 'xhr' })) {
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
    async getText(path, params) {
      // Kept as text, so that a text body that happens to look like JSON stays what it is.
      const res = await http.get(path, { params, responseType: 'text' })
      if (contentType(res.headers).startsWith('application/json')) {
        return readEnvelope(JSON.parse(res.data))
      }
      return { code: 200, msg: 'success', data: typeof res.data === 'string' ? res.data : '' }
    },
  }
}

export const isSuccess = (answer) => answer.code === 200

export function useApi() {
  const client = inject(API_CLIENT, null)
  if (!client) throw new Error('no API client provided')
  return client
}
