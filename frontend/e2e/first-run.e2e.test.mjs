// The notice of the upload and URL views while the image host settings are incomplete, filled
// in through the settings view; and a folder handed over by the window or dropped on the page.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openApp, openView, env, api, expectVisible, screenshot } from './helpers.mjs'

const UPLOAD_URL = env('E2E_UPLOAD_URL')
const UID = env('E2E_UID')
const TOKEN = env('E2E_TOKEN')
const NOTICE = '尚未完成图床设置（API URL、UID、Token），请先前往设置'

const saveHostSettings = (values) => api('/api/setConf?prefix=api', { method: 'POST', body: new URLSearchParams(values) })

describe('first run without image host settings', () => {
  let app, page

  before(async () => {
    await saveHostSettings({ api: '', uid: '', token: '' })
    app = await openApp()
    page = app.page
  })
  after(async () => {
    await app?.close()
    // The other views' tests upload through these settings.
    await saveHostSettings({ api: UPLOAD_URL, uid: UID, token: TOKEN })
  })

  const notice = () => page.locator('.settings-notice')

  it('tells on the upload and URL views to fill the settings, and links to them', async () => {
    await expectVisible(notice().filter({ hasText: NOTICE }))
    await screenshot(page, 'first-run-notice')
    await openView(page, 'urlup')
    await expectVisible(notice().filter({ hasText: NOTICE }))
    await notice().locator('.settings-notice__link').click()
    await page.waitForURL((url) => url.pathname === '/setting')
    assert.match(await page.locator('.menu-setting').getAttribute('class'), /is-active/)
  })

  it('shows no notice once the settings are saved', async () => {
    await page.locator('.conf-api input').fill(UPLOAD_URL)
    await page.locator('.conf-uid input').fill(UID)
    await page.locator('.conf-token input').fill(TOKEN)
    await page.locator('.save-api').click()
    await expectVisible(page.locator('.el-message--success', { hasText: '保存成功！' }))
    for (const view of ['upload', 'urlup']) {
      await openView(page, view)
      await page.waitForLoadState('networkidle')
      assert.equal(await notice().count(), 0, `${view}: no notice`)
    }
  })

  it('takes a folder handed over by the window into the upload path, without scanning', async () => {
    const posts = []
    page.on('request', (req) => {
      if (req.method() === 'POST') posts.push(new URL(req.url()).pathname)
    })
    await openView(page, 'setting')
    // A browser has no folder picker that gives a path.
    assert.equal(await page.locator('.choose-folder').count(), 0)
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('vexilo:folder-dropped', { detail: { path: '/srv/相册/2024' } })),
    )
    await page.waitForURL((url) => url.pathname === '/')
    await page.waitForFunction(() => document.querySelector('.scan-path input')?.value === '/srv/相册/2024')
    assert.deepEqual(posts, [])
  })

  it('stays on the interface when a file is dropped on the page', async () => {
    const prevented = await page.evaluate(() => {
      const data = new DataTransfer()
      // A file that is no image: images dropped on the page are uploaded (quick-upload.e2e.test.mjs).
      data.items.add(new File(['x'], 'notes.txt', { type: 'text/plain' }))
      const results = []
      for (const type of ['dragover', 'drop']) {
        const event = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true })
        document.querySelector('.upload-view').dispatchEvent(event)
        results.push(event.defaultPrevented)
      }
      return results
    })
    assert.deepEqual(prevented, [true, true])
    assert.equal(new URL(page.url()).pathname, '/')
  })
})
