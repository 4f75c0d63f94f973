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

// get(path, params) and post(path, fields, params) resolve with the envelope and
// reject on network failure (no answer, or an HTTP status outside 200-299).
export function createApiClient(http = axios.create({ baseURL: API_BASE })) {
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
  }
}

export const isSuccess = (answer) => answer.code === 200

export function useApi() {
  const client = inject(API_CLIENT, null)
  if (!client) throw new Error('no API client provided')
  return client
}
