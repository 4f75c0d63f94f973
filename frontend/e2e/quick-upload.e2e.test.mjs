// Uploading at once from the upload view against the real client and the development host:
// an image pasted, two dropped and one chosen, their links listed newest first, put on the
// clipboard after the paste and the drop, copied with the buttons, and the link format kept.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { openApp, env, api, toast, expectVisible, clearFeedback, screenshot } from './helpers.mjs'
import { makePng, writeNamedPngs } from './images.mjs'

const CHOSEN = join(env('E2E_WORK'), 'quick-chosen')
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47]

describe('quick upload', () => {
  let app, page

  before(async () => {
    writeNamedPngs(CHOSEN, ['chosen photo.png'], 71)
    app = await openApp()
    page = app.page
    await expectVisible(page.locator('.quick-drop'))
  })
  after(async () => {
    if (page) await screenshot(page, 'quick-upload-end')
    // The kept format goes back to the default for the other files of the run.
    await fetch(new URL('/api/setConf?prefix=links', 'http://localhost:11280'), {
      method: 'POST',
      body: new URLSearchParams({ format: 'url' }),
    }).catch(() => {})
    await app?.close()
  })

  const batches = () => page.locator('.quick-batch')
  const linksOf = async (batch) => (await batch.locator('.quick-url').allInnerTexts()).map((t) => t.trim())
  const readClipboard = () => page.evaluate(() => navigator.clipboard.readText())
  const clearClipboard = () => page.evaluate(() => navigator.clipboard.writeText(''))

  // The next answer of the route, read as the page reads it.
  const nextUpload = () =>
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/upload').then((r) => r.json())

  // Each address is one the host serves the uploaded PNG at.
  async function expectServed(urls) {
    for (const url of urls) {
      assert.match(url, /^https?:\/\//)
      const res = await fetch(url)
      assert.equal(res.status, 200, `${url} answered HTTP ${res.status}`)
      const bytes = new Uint8Array(await res.arrayBuffer())
      assert.deepEqual([...bytes.slice(0, 4)], PNG_SIGNATURE, `${url} serves no PNG`)
    }
  }

  // Files made in the page from the bytes given, as a DataTransfer carries them.
  const pngs = (names, firstSeed) => names.map((name, i) => ({ name, bytes: [...makePng(firstSeed + i)] }))

  it('uploads a pasted PNG at once and puts its link on the clipboard', async () => {
    await clearClipboard()
    await clearFeedback(page)
    const answered = nextUpload()
    // The click gives the page the user's activation, as pressing Ctrl+V does.
    await page.locator('.quick-drop-text').click()
    const prevented = await page.evaluate(([file]) => {
      const data = new DataTransfer()
      data.items.add(new File([new Uint8Array(file.bytes)], file.name, { type: 'image/png' }))
      const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true })
      document.querySelector('.upload-view').dispatchEvent(event)
      return event.defaultPrevented
    }, pngs(['image.png'], 61))
    assert.equal(prevented, true)
    const answer = await answered
    assert.equal(answer.code, 200, answer.msg)
    assert.equal(answer.data.length, 1)
    assert.equal(answer.data[0].state, 2)

    await expectVisible(toast(page, 'success', '链接已复制'), 15_000)
    const first = batches().first()
    assert.deepEqual(await linksOf(first), [answer.data[0].link])
    assert.equal(await readClipboard(), answer.data[0].link)
    assert.equal((await first.locator('.quick-name').innerText()).trim(), answer.data[0].name)
    await expectServed([answer.data[0].url])
  })

  it('uploads two images dropped on the page and copies both links', async () => {
    await clearClipboard()
    await clearFeedback(page)
    const answered = nextUpload()
    await page.locator('.quick-drop-text').click()
    await page.evaluate((files) => {
      const data = new DataTransfer()
      for (const file of files) data.items.add(new File([new Uint8Array(file.bytes)], file.name, { type: 'image/png' }))
      for (const type of ['dragenter', 'dragover', 'drop']) {
        document
          .querySelector('.quick-drop')
          .dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }))
      }
    }, pngs(['dropped one.png', 'dropped-two.png'], 62))
    const answer = await answered
    assert.equal(answer.code, 200, answer.msg)
    const links = answer.data.map((item) => item.link)
    assert.deepEqual(
      answer.data.map((item) => item.name),
      ['dropped one.png', 'dropped-two.png'],
    )

    await expectVisible(toast(page, 'success', '链接已复制'), 15_000)
    // The newest batch stands first, above the pasted one.
    assert.equal(await batches().count(), 2)
    assert.deepEqual(await linksOf(batches().first()), links)
    assert.equal(await readClipboard(), links.join('\n'))
    await expectServed(answer.data.map((item) => item.url))
    assert.equal(new URL(page.url()).pathname, '/')
  })

  it('uploads a chosen image without touching the clipboard; the copy buttons copy the links', async () => {
    await clearClipboard()
    await clearFeedback(page)
    const answered = nextUpload()
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.quick-choose').click()])
    assert.equal(chooser.isMultiple(), true)
    await chooser.setFiles(join(CHOSEN, 'chosen photo.png'))
    const answer = await answered
    assert.equal(answer.code, 200, answer.msg)
    const link = answer.data[0].link
    await expectVisible(batches().first().locator('.quick-url', { hasText: link }))
    assert.equal(await batches().count(), 3)
    assert.equal(await readClipboard(), '')

    await batches().first().locator('.quick-copy').click()
    await expectVisible(toast(page, 'success', '内容已复制！'))
    assert.equal(await readClipboard(), link)

    // The dropped batch, now second, copied whole.
    const dropped = batches().nth(1)
    await dropped.locator('.quick-copy-all').click()
    assert.equal(await readClipboard(), (await linksOf(dropped)).join('\n'))
    await screenshot(page, 'quick-upload-batches')
  })

  it('keeps the chosen link format and writes the next links in it', async () => {
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/setConf')
    await page.locator('.quick-drop .link-format').getByText('Markdown', { exact: true }).click()
    await saved
    const { data } = await api('/api/getConf?prefix=links')
    assert.equal(data.format, 'markdown')

    // A new view starts from the kept format.
    await page.reload()
    await expectVisible(page.locator('.quick-drop .link-format .is-active', { hasText: 'Markdown' }))
    const answered = nextUpload()
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.quick-choose').click()])
    await chooser.setFiles(join(CHOSEN, 'chosen photo.png'))
    const answer = await answered
    assert.equal(answer.code, 200, answer.msg)
    const { link, url } = answer.data[0]
    assert.ok(link.startsWith('![') && link.endsWith(`](${url})`), link)
    await expectVisible(batches().first().locator('.quick-url', { hasText: link }))
    assert.match(await batches().first().locator('.quick-batch-title').innerText(), /Markdown/)
    await expectServed([url])
  })

  it('ran without a page error', () => {
    assert.deepEqual(app.pageErrors, [])
  })
})
