import { vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from './router/index.js'
import { API_CLIENT } from './api/client.js'
import { i18n } from './i18n/index.js'

export const ok = (data, extra = {}) => ({ code: 200, msg: 'success', data, ...extra })
export const fail = (msg) => ({ code: 500, msg, data: '' })

// A fake API client: `routes` maps a path to an answer, a function of the
// parameters giving one, or an Error for a network failure. Unknown paths answer ok(null).
export function fakeApi(routes = {}) {
  const answer = async (path, params) => {
    let reply = routes[path]
    if (typeof reply === 'function') reply = reply(params)
    if (reply instanceof Error) throw reply
    return reply ?? ok(null)
  }
  return {
    get: vi.fn((path, params) => answer(path, params)),
    post: vi.fn((path, fields) => answer(path, fields)),
    getText: vi.fn((path, params) => answer(path, params)),
    postForm: vi.fn((path, form) => answer(path, form)),
    postJson: vi.fn((path, body) => answer(path, body)),
    postJsonText: vi.fn((path, body) => answer(path, body)),
  }
}

// The full table `api`, for views that warn while it is incomplete.
export const HOST_SETTINGS = { api: 'https://img.example.com/api/v1/upload', uid: 'a'.repeat(32), token: 'b'.repeat(32) }

// The page's texts come from the catalogues (Chinese unless a test switches, see test-setup.js).
// The kit is not installed here: like the built page, components get their <el-*> parts
// from the compile-time on-demand imports, so a part missing from them shows up in the tests.
export function mountWith(component, api, options = {}) {
  return mount(component, {
    attachTo: document.body,
    ...options,
    global: {
      // A router of its own unless the test brings one, so that links can resolve.
      plugins: [createPinia(), i18n, ...(options.plugins ?? [createAppRouter(createMemoryHistory())])],
      provide: { [API_CLIENT]: api },
    },
  })
}

export const buttonByText = (wrapper, text) =>
  wrapper.findAll('button').find((b) => b.text() === text)

// Resolves once the loading overlay of the element matching `selector` is off the screen:
// the kit fades it out before removing it, so it is not gone at once.
export async function overlayGone(wrapper, selector) {
  await vi.waitFor(() => {
    const mask = wrapper.find(`${selector} .el-loading-mask`)
    if (mask.exists() && mask.isVisible()) throw new Error(`loading overlay still on ${selector}`)
  })
}

// The text of a Blob; jsdom's Blob has no text() of its own.
function readBlob(blob, read) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(reader.result)
    reader.onerror = () => reject(reader.error)
    read(reader, blob)
  })
}

export const blobText = (blob) => readBlob(blob, (reader, b) => reader.readAsText(b))
// The blob's bytes as they are, a byte-order mark included.
export const blobBytes = async (blob) => new Uint8Array(await readBlob(blob, (reader, b) => reader.readAsArrayBuffer(b)))
