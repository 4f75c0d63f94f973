// @vitest-environment node
import { describe, it, expect, vi } from 'vitest'
import { API_BASE, createApiClient, isSuccess } from './client.js'

function fakeHttp(body) {
  return {
    get: vi.fn().mockResolvedValue({ data: body }),
    post: vi.fn().mockResolvedValue({ data: body }),
  }
}

describe('api client', () => {
  it('owns the base address of the local API', () => {
    expect(API_BASE).toBe('http://localhost:11280')
  })

  it('reads the envelope with count', async () => {
    const http = fakeHttp({ code: 200, msg: 'success', data: [{ ID: 1 }], count: 14 })
    const answer = await createApiClient(http).get('/api/url/list', { page: 2 })
    expect(http.get).toHaveBeenCalledWith('/api/url/list', { params: { page: 2 } })
    expect(answer).toEqual({ code: 200, msg: 'success', data: [{ ID: 1 }], count: 14 })
    expect(isSuccess(answer)).toBe(true)
    expect(isSuccess({ code: 500 })).toBe(false)
  })

  it('posts a URL-encoded body, query parameters apart', async () => {
    const http = fakeHttp({ code: 200, msg: 'success', data: '' })
    await createApiClient(http).post('/api/setConf', { api: 'http://a b', uid: 'u&1' }, { prefix: 'api' })
    const [path, body, config] = http.post.mock.calls[0]
    expect(path).toBe('/api/setConf')
    expect(body).toBeInstanceOf(URLSearchParams)
    expect(body.toString()).toBe('api=http%3A%2F%2Fa+b&uid=u%261')
    expect(config).toEqual({ params: { prefix: 'api' } })
  })

  it('treats a body that is not an envelope as a network failure', async () => {
    await expect(createApiClient(fakeHttp('')).get('/api/task/list')).rejects.toThrow()
  })

  it('passes on transport failures', async () => {
    const http = { get: vi.fn().mockRejectedValue(new Error('Network Error')) }
    await expect(createApiClient(http).get('/api/task/list')).rejects.toThrow('Network Error')
  })
})
