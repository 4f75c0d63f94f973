import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { copyFetched, copyWhenReady } from './clipboard.js'
import { toast } from './feedback.js'
import { blobText } from '../test-helpers.js'

vi.mock('./feedback.js')

function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

// A clipboard like WebKit's and Chromium's: write() takes items whose data may still be on its way.
class FakeClipboardItem {
  constructor(items) {
    this.items = items
  }
}

function installClipboard({ withItems, refuse = false }) {
  const written = []
  const clipboard = {
    writeText: vi.fn(async (text) => {
      if (refuse) throw new DOMException('denied', 'NotAllowedError')
      written.push(text)
    }),
    write: vi.fn(async ([item]) => {
      const blob = await item.items['text/plain']
      if (refuse) throw new DOMException('denied', 'NotAllowedError')
      written.push(await blobText(blob))
    }),
  }
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
  if (withItems) vi.stubGlobal('ClipboardItem', FakeClipboardItem)
  return { clipboard, written }
}

beforeEach(() => {
  vi.clearAllMocks()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.unstubAllGlobals())

describe.each([
  ['with ClipboardItem', true],
  ['with writeText only', false],
])('copyFetched %s', (_, withItems) => {
  it('copies the fetched text and says so once it is on the clipboard', async () => {
    const { written } = installClipboard({ withItems })
    const text = deferred()
    const done = copyFetched(() => text.promise)
    await Promise.resolve()
    expect(toast).not.toHaveBeenCalled()
    text.resolve('a\nb\n')
    await expect(done).resolves.toBe(true)
    expect(written).toEqual(['a\nb\n'])
    expect(toast.mock.calls).toEqual([['success', '内容已复制！']])
  })

  it('writes and says nothing more when the request failed', async () => {
    const { written } = installClipboard({ withItems })
    await expect(copyFetched(async () => null)).resolves.toBe(false)
    expect(written).toEqual([])
    expect(toast).not.toHaveBeenCalled()
  })

  it('reports a clipboard that refuses the text', async () => {
    const { written } = installClipboard({ withItems, refuse: true })
    await expect(copyFetched(async () => 'x')).resolves.toBe(false)
    expect(written).toEqual([])
    expect(toast.mock.calls).toEqual([['error', '复制失败！']])
  })
})

describe('copyFetched with ClipboardItem', () => {
  it('asks for the write within the click, before the text has come', () => {
    const { clipboard } = installClipboard({ withItems: true })
    copyFetched(() => new Promise(() => {}))
    expect(clipboard.write).toHaveBeenCalledTimes(1)
    expect(clipboard.writeText).not.toHaveBeenCalled()
  })
})

it('copyFetched reports a missing clipboard as a failed copy', async () => {
  Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true })
  await expect(copyFetched(async () => 'x')).resolves.toBe(false)
  expect(toast).toHaveBeenCalledWith('error', '复制失败！')
})

describe.each([
  ['with ClipboardItem', true],
  ['with writeText only', false],
])('copyWhenReady %s', (_, withItems) => {
  it('copies the text handed over later, with its own message', async () => {
    const { written } = installClipboard({ withItems })
    const deliver = copyWhenReady({ success: '链接已复制' })
    deliver('https://img/a.png')
    await vi.waitFor(() => expect(toast).toHaveBeenCalled())
    expect(written).toEqual(['https://img/a.png'])
    expect(toast.mock.calls).toEqual([['success', '链接已复制']])
  })

  it('stays quiet when the clipboard refuses, or when nothing is handed over', async () => {
    const refused = installClipboard({ withItems, refuse: true })
    copyWhenReady()('x')
    copyWhenReady()(null)
    await new Promise((r) => setTimeout(r, 10))
    expect(refused.written).toEqual([])
    expect(toast).not.toHaveBeenCalled()
  })
})
