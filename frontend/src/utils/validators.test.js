// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { checkScanPath, cleanUrlList, checkApiSettings, checkProxy } from './validators.js'

const ID32 = 'a'.repeat(16) + 'B'.repeat(8) + '0123456789'.slice(0, 8)

describe('checkScanPath', () => {
  it.each([
    ['', '路径不能为空！'],
    ['D:/ab', '路径不正确！'], // 5 characters
    ['D:/abc', ''], // 6 characters
    ['      ', ''], // 6 blanks pass the view's checks
    ['D:/图片/目录', ''],
  ])('%j -> %j', (path, message) => {
    expect(checkScanPath(path)).toBe(message)
  })
})

describe('cleanUrlList', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => `http://h/${i}.png`).join('\n')

  it.each([
    ['', { error: 'URL不能为空！' }],
    [many(500), { text: many(500) }],
    [many(500) + '\n', { error: 'URL数量不能超过500个！' }], // 501 lines
    [many(501), { error: 'URL数量不能超过500个！' }],
    ['\nhttp://a/1.png\n\nhttps://b/2.png\n', { text: 'http://a/1.png\nhttps://b/2.png' }],
    [' \nhttp://a/1.png\n \n', { text: 'http://a/1.png' }], // one blank is dropped
    ['  https://a/1.png\t ', { text: 'https://a/1.png' }],
    ['http://a/1.png\r\nhttp://b/2.png', { text: 'http://a/1.png\nhttp://b/2.png' }],
    ['http://a/1.png\n  ', { error: '格式不正确！' }], // two blanks trim to nothing
    ['ftp://a/1.png', { error: 'ftp://a/1.png格式不正确！' }],
    ['HTTP://a/1.png', { error: 'HTTP://a/1.png格式不正确！' }],
    ['http://ok/1.png\n  www.a.com/2.png  ', { error: 'www.a.com/2.png格式不正确！' }],
  ])('%j', (text, result) => {
    expect(cleanUrlList(text)).toEqual(result)
  })
})

describe('checkApiSettings', () => {
  const ok = { api: 'https://img.example.com/api/v1/upload', uid: ID32, token: ID32 }

  it('accepts 32 letters or digits for UID and token', () => {
    expect(ID32).toHaveLength(32)
    expect(checkApiSettings(ok)).toBe('')
  })

  it.each([
    ['http://ab', ''], // two characters after "://"
    ['http://a', 'API URL格式不正确！'], // one character
    ['http://a b', ''], // any character in second position, a blank too
    ['http://.ab', 'API URL格式不正确！'],
    ['http:// ab', 'API URL格式不正确！'],
    ['ftp://example.com', 'API URL格式不正确！'],
    ['HTTPS://example.com', 'API URL格式不正确！'],
    ['https://example.com ', 'API URL格式不正确！'], // trailing blank
    [' https://example.com', 'API URL格式不正确！'],
    ['', 'API URL格式不正确！'],
    [undefined, 'API URL格式不正确！'], // no table `api` in the configuration
  ])('api %j -> %j', (api, message) => {
    expect(checkApiSettings({ ...ok, api })).toBe(message)
  })

  // UID and token follow one rule: 32 letters or digits.
  it.each([
    ['a'.repeat(31), false],
    ['a'.repeat(33), false],
    ['a'.repeat(31) + '-', false],
    ['a'.repeat(31) + '_', false],
    ['a'.repeat(32), true],
    ['Z'.repeat(32), true],
  ])('uid and token %j: valid %s', (value, valid) => {
    expect(checkApiSettings({ ...ok, uid: value })).toBe(valid ? '' : 'UID格式不正确！')
    expect(checkApiSettings({ ...ok, token: value })).toBe(valid ? '' : 'Token格式不正确！')
  })

  it('reports only the first failing check', () => {
    expect(checkApiSettings({ api: 'x', uid: 'x', token: 'x' })).toBe('API URL格式不正确！')
    expect(checkApiSettings({ ...ok, uid: 'x', token: 'x' })).toBe('UID格式不正确！')
  })
})

describe('checkProxy', () => {
  it.each([
    ['', ''], // empty clears the proxy
    ['http://127.0.0.1:1080', ''],
    ['https://10.0.0.1', ''],
    ['http://www.127.0.0.1:8080/pac', ''],
    ['http://999.300.256.1:1', ''], // groups are not limited to 255
    ['http://127.0.0.1:12345', ''], // port of 5 digits
    ['http://127.0.0.1:123456', 'HTTP代理地址不合法！'], // port of 6 digits
    ['http://localhost:1080', 'HTTP代理地址不合法！'], // host name
    ['socks5://127.0.0.1:1080', 'HTTP代理地址不合法！'],
    ['http://127.0.0.1:1080 ', 'HTTP代理地址不合法！'],
    ['http://127.0.0:1080', 'HTTP代理地址不合法！'],
  ])('%j -> %j', (proxy, message) => {
    expect(checkProxy(proxy)).toBe(message)
  })
})
