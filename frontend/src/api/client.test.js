// @vitest-environment node
import { describe, it, expect, vi } from 'vitest'
import axios from 'axios'
import { API_BASE, createApiClient, createHttp, dispositionFileName, isSuccess } from './client.js'
import { showLanguage } from '../i18n/index.js'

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

  describe('getText', () => {
    // Real axios with an adapter in place of the network, so that its own parsing and its
    // header object are what getText sees.
    function httpAnswering(body, headers) {
      const adapter = vi.fn(async (config) => ({ data: body, status: 200, statusText: 'OK', headers, config }))
      return { http: axios.create({ adapter }), adapter }
    }

    it.each([
      ['plain text', 'text/plain; charset=utf-8', 'https://img/a.png\nhttps://img/b.png\n'],
      ['CSV', 'text/csv; charset=utf-8', 'name,url,state\r\na.jpg,https://img/a.jpg,2\r\n'],
      ['text that looks like JSON', 'text/plain', '{"code":500,"msg":"x"}'],
      ['an empty export', 'text/plain', ''],
    ])('resolves %s as a successful envelope holding the body', async (_, type, body) => {
      const { http, adapter } = httpAnswering(body, { 'Content-Type': type })
      const answer = await createApiClient(http).getText('/api/task/export', { task_id: 4, format: 'csv' })
      expect(answer).toEqual({ code: 200, msg: 'success', data: body, fileName: '' })
      expect(adapter.mock.calls[0][0]).toMatchObject({
        url: '/api/task/export',
        params: { task_id: 4, format: 'csv' },
        responseType: 'text',
      })
    })

    it('gives the file name of the Content-Disposition header, whatever case its name has', async () => {
      for (const name of ['content-disposition', 'Content-Disposition']) {
        const { http } = httpAnswering('a,b\r\n', {
          'content-type': 'text/csv',
          [name]: `attachment; filename="2023-csv.csv"; filename*=UTF-8''%E7%85%A7%E7%89%87-csv.csv`,
        })
        const answer = await createApiClient(http).getText('/api/task/export', { task_id: 4, format: 'csv' })
        expect(answer).toEqual({ code: 200, msg: 'success', data: 'a,b\r\n', fileName: '照片-csv.csv' })
      }
    })

    it('resolves a JSON answer as the envelope it holds', async () => {
      const { http } = httpAnswering('{"code":500,"msg":"导出失败","data":""}', {
        'content-type': 'Application/JSON; charset=utf-8',
      })
      const answer = await createApiClient(http).getText('/api/task/export', { task_id: 4, format: 'x' })
      expect(answer).toEqual({ code: 500, msg: '导出失败', data: '', count: undefined })
      expect(isSuccess(answer)).toBe(false)
    })

    it.each([
      ['a JSON answer that does not parse', '{"code":', 'application/json'],
      ['a JSON answer that is not an envelope', '"text"', 'application/json'],
    ])('treats %s as a network failure', async (_, body, type) => {
      const { http } = httpAnswering(body, { 'Content-Type': type })
      await expect(createApiClient(http).getText('/api/task/export')).rejects.toThrow()
    })
  })
})

describe('dispositionFileName', () => {
  it.each([
    [`attachment; filename="plain_ascii.csv"; filename*=UTF-8''%E4%B8%AD.csv`, '中.csv'],
    [`attachment; filename*=utf-8'zh'%E4%B8%AD%20a.csv; filename="x.csv"`, '中 a.csv'],
    ['attachment; filename="a; b \\"q\\".csv"', 'a; b "q".csv'],
    ['attachment; FILENAME=bare.csv ; size=3', 'bare.csv'],
    // Unreadable or foreign-charset extended names give way to the plain one.
    [`attachment; filename="ok.csv"; filename*=UTF-8''%E4%ZZ.csv`, 'ok.csv'],
    [`attachment; filename="ok.csv"; filename*=ISO-8859-1''%E9.csv`, 'ok.csv'],
    [`attachment; filename="ok.csv"; filename*=UTF-8''`, 'ok.csv'],
    ['attachment', ''],
    ['', ''],
    [undefined, ''],
  ])('%j', (header, name) => {
    expect(dispositionFileName(header)).toBe(name)
  })
})

// The server writes its messages in the language the request names.
describe('Accept-Language', () => {
  it('names the language the page shows on every request, following a switch', async () => {
    const http = createHttp()
    const adapter = vi.fn(async (config) => ({ data: { code: 200, msg: 'success', data: '' }, status: 200, headers: {}, config }))
    http.defaults.adapter = adapter
    const client = createApiClient(http)
    const sent = () => adapter.mock.calls.at(-1)[0].headers.get('Accept-Language')

    await client.get('/api/task/list')
    expect(sent()).toBe('zh-CN')
    await showLanguage('en')
    await client.post('/api/setConf', { language: 'en' }, { prefix: 'ui' })
    expect(sent()).toBe('en')
    await client.postJson('/api/history/forget', { items: [] })
    expect(sent()).toBe('en')
    await client.postForm('/api/upload', new FormData())
    expect(sent()).toBe('en')
    expect(adapter.mock.calls[0][0].baseURL).toBe(API_BASE)
  })
})
