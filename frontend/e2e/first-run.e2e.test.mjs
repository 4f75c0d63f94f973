// The notice of the upload and URL views while the image host settings are incomplete, filled
// in through the settings view; a folder handed over by the window or dropped on the page; and
// the upload view's question of the compression mode until one is chosen.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openApp, openView, env, api, expectVisible, screenshot, until } from './helpers.mjs'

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

describe('first run: the compression mode', () => {
  let app, page
  // An empty mode is the default one, as never chosen.
  const saveMode = (mode) => api('/api/setConf?prefix=compress', { method: 'POST', body: new URLSearchParams({ mode }) })
  const savedMode = async () => (await api('/api/getConf?prefix=compress')).data.mode

  before(async () => {
    await saveMode('')
    app = await openApp()
    page = app.page
  })
  after(async () => {
    await app?.close()
    // The other views' tests compress as the default mode does, and see no question.
    await saveMode('replace')
  })

  const modeNotice = () => page.locator('.mode-notice')
  const modeNamed = () => page.locator('.upload-actions .compress-mode__name')

  it('names the mode beside the scan button and asks to choose among the three', async () => {
    await expectVisible(modeNotice().getByText('选择图片压缩方式'))
    await expectVisible(modeNotice().getByText('当前为「压缩后覆盖原图」：原图会被压缩后的图片替换，无法还原'))
    const choices = await modeNotice().locator('.mode-choice').allInnerTexts()
    assert.deepEqual(
      choices.map((c) => c.trim()),
      ['压缩后覆盖原图', '压缩副本上传，保留原图', '不压缩，原图上传'],
    )
    assert.equal((await modeNamed().innerText()).trim(), '压缩后覆盖原图')
    // Named on the line of the scan button.
    const [mode, scan] = [await modeNamed().boundingBox(), await page.locator('.scan-button').boundingBox()]
    assert.ok(Math.abs(mode.y + mode.height / 2 - (scan.y + scan.height / 2)) < scan.height / 2, 'on the scan line')
    await screenshot(page, 'first-run-mode-notice')
  })

  it('saves the mode chosen, names it, and its link leads to the setting', async () => {
    await modeNotice().getByRole('button', { name: '不压缩，原图上传' }).click()
    await modeNotice().waitFor({ state: 'detached' })
    assert.equal((await modeNamed().innerText()).trim(), '不压缩，原图上传')
    assert.equal(await savedMode(), 'off')

    await page.locator('.compress-mode__link').click()
    await page.waitForURL((url) => url.pathname === '/setting')
    const card = page.locator('#settings-compress')
    await expectVisible(card.getByRole('heading', { name: '压缩设置' }))
    await page.waitForFunction(() => {
      const box = document.querySelector('#settings-compress').getBoundingClientRect()
      return box.top >= 0 && box.top < window.innerHeight / 2
    })
    await page.waitForFunction(
      () => document.querySelector('.conf-compress .el-radio.is-checked')?.textContent.trim() === '不压缩，原图上传',
    )
  })

  it('keeps the mode in force when the notice is just closed, and asks no more', async () => {
    await saveMode('')
    await openView(page, 'upload')
    await expectVisible(modeNotice())
    await modeNotice().getByText('保持当前方式').click()
    await until('the mode saved', async () => (await savedMode()) === 'replace', { timeout: 5000, interval: 200 })
    await openView(page, 'setting')
    await openView(page, 'upload')
    await expectVisible(modeNamed())
    assert.equal(await modeNotice().count(), 0)
    assert.equal((await modeNamed().innerText()).trim(), '压缩后覆盖原图')
    assert.deepEqual(app.pageErrors, [])
  })
})
