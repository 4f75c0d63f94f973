// The settings view against the real client: loading, the checks before saving, saving to the
// configuration file and the back end's refusal when the file cannot be written.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, mkdirSync, rmSync, renameSync } from 'node:fs'
import { join } from 'node:path'
import { openApp, openView, env, api, toast, expectVisible, clearFeedback, screenshot } from './helpers.mjs'

const UPLOAD_URL = env('E2E_UPLOAD_URL')
const UID = env('E2E_UID')
const TOKEN = env('E2E_TOKEN')
const CONFIG = join(env('E2E_APP'), 'data', 'config.toml')

describe('settings view', () => {
  let app, page
  const posts = []

  before(async () => {
    app = await openApp('setting')
    page = app.page
    page.on('request', (req) => {
      if (req.method() === 'POST') posts.push(new URL(req.url()).pathname)
    })
  })
  after(async () => {
    await app?.close()
    // The other views' tests upload through these settings and without a proxy.
    const body = new URLSearchParams({ api: UPLOAD_URL, uid: UID, token: TOKEN })
    await api('/api/setConf?prefix=api', { method: 'POST', body })
    await api('/api/set/config', { method: 'POST', body: new URLSearchParams({ http_proxy: '' }) })
  })

  const field = (name) => page.locator(`.conf-${name} input`)
  const fill = async (values) => {
    for (const [name, value] of Object.entries(values)) await field(name).fill(value)
  }
  const save = async (form) => {
    await clearFeedback(page)
    await page.locator(form === 'api' ? '.save-api' : '.save-proxy').click()
  }
  // Leaving the view and coming back creates it anew, which loads both groups again.
  const reload = async () => {
    await openView(page, 'upload')
    await openView(page, 'setting')
    await page.waitForFunction(() => document.querySelector('.conf-api input')?.value !== '')
  }

  it('shows the stored settings, the token masked', async () => {
    assert.match(await page.locator('.menu-setting').getAttribute('class'), /is-active/)
    await page.waitForFunction((url) => document.querySelector('.conf-api input')?.value === url, UPLOAD_URL)
    assert.equal(await field('uid').inputValue(), UID)
    assert.equal(await field('token').inputValue(), TOKEN)
    assert.equal(await field('token').getAttribute('type'), 'password')
    assert.equal(await field('proxy').inputValue(), '')
    await screenshot(page, 'settings-view')
  })

  it('heads each card with what it governs, its own save button under it', async () => {
    const cards = page.locator('.setting-view .settings-card')
    const headings = ['图床设置', '代理设置', '压缩设置', '上传节奏', '界面语言 / Language']
    assert.equal(await cards.count(), headings.length)
    for (const [i, heading] of headings.entries()) {
      const card = cards.nth(i)
      await expectVisible(card.getByRole('heading', { name: heading, level: 2 }))
      // The form is named by its heading, and holds one save button.
      await expectVisible(page.getByRole('form', { name: heading }))
      assert.equal(await card.getByRole('button', { name: '保存设置' }).count(), 1, heading)
    }
  })

  it('refuses malformed image host settings without sending them, the first fault alone', async () => {
    const good = { api: UPLOAD_URL, uid: UID, token: TOKEN }
    const cases = [
      [{ api: 'ftp://127.0.0.1/api/v1/upload' }, 'API URL格式不正确！'],
      [{ api: 'http://a' }, 'API URL格式不正确！'],
      [{ api: `${UPLOAD_URL} ` }, 'API URL格式不正确！'],
      [{ api: '', uid: 'short', token: '' }, 'API URL格式不正确！'],
      [{ uid: UID.slice(1) }, 'UID格式不正确！'],
      [{ uid: `${UID}x` }, 'UID格式不正确！'],
      [{ uid: `${UID.slice(1)}-`, token: 'bad' }, 'UID格式不正确！'],
      [{ token: TOKEN.slice(1) }, 'Token格式不正确！'],
      [{ token: `${TOKEN.slice(1)}-` }, 'Token格式不正确！'],
    ]
    for (const [change, message] of cases) {
      await fill({ ...good, ...change })
      await save('api')
      await expectVisible(toast(page, 'error', message))
      assert.equal(await page.locator('.el-message').count(), 1, `${JSON.stringify(change)}: one message only`)
    }
    assert.deepEqual(posts, [])
  })

  it('saves the image host settings to the configuration file and loads them again', async () => {
    const other = 'http://127.0.0.1:9/other/upload'
    await fill({ api: other, uid: 'A'.repeat(32), token: 'b1'.repeat(16) })
    await save('api')
    await expectVisible(toast(page, 'success', '保存成功！'))
    const config = readFileSync(CONFIG, 'utf8')
    assert.match(config, new RegExp(`api = ["']${other}["']`))
    assert.match(config, /uid = ["']A{32}["']/)
    // A key of the table that the form does not show is posted back and kept.
    assert.match(config, /note = ["']kept["']/)

    await reload()
    assert.equal(await field('api').inputValue(), other)
    assert.equal(await field('uid').inputValue(), 'A'.repeat(32))
    assert.equal(await field('token').inputValue(), 'b1'.repeat(16))

    await fill({ api: UPLOAD_URL, uid: UID, token: TOKEN })
    await save('api')
    await expectVisible(toast(page, 'success', '保存成功！'))
    const { data } = await api('/api/getConf?prefix=api')
    assert.deepEqual({ api: data.api, uid: data.uid, token: data.token }, { api: UPLOAD_URL, uid: UID, token: TOKEN })
  })

  it('checks the proxy, saves it, loads it again and clears it', async () => {
    const refused = [
      'http://localhost:1080',
      'socks5://127.0.0.1:1080',
      'http://127.0.0.1:123456',
      ' http://127.0.0.1:1080',
      'http://127.0.0.1:1080 ',
    ]
    for (const proxy of refused) {
      await field('proxy').fill(proxy)
      await save('proxy')
      await expectVisible(toast(page, 'error', 'HTTP代理地址不合法！'))
    }
    assert.ok(!posts.includes('/api/set/config'), 'a refused proxy was sent')

    await field('proxy').fill('http://127.0.0.1:1080')
    await save('proxy')
    await expectVisible(toast(page, 'success', '保存成功！'))
    assert.match(readFileSync(CONFIG, 'utf8'), /http_proxy = ["']http:\/\/127\.0\.0\.1:1080["']/)
    await reload()
    await page.waitForFunction(() => document.querySelector('.conf-proxy input')?.value === 'http://127.0.0.1:1080')

    await field('proxy').fill('')
    await save('proxy')
    await expectVisible(toast(page, 'success', '保存成功！'))
    assert.equal((await api('/api/get/config')).data, '')
  })

  it("shows the back end's refusal when the configuration file cannot be written", async () => {
    // A folder in place of the file makes every write fail.
    const aside = `${CONFIG}.aside`
    renameSync(CONFIG, aside)
    mkdirSync(CONFIG)
    try {
      await field('proxy').fill('http://127.0.0.1:3128')
      await save('proxy')
      await expectVisible(toast(page, 'error', '写入配置文件失败'))
      await save('api')
      await expectVisible(toast(page, 'error', '写入配置文件失败'))
      assert.equal(await field('proxy').inputValue(), 'http://127.0.0.1:3128')
    } finally {
      rmSync(CONFIG, { recursive: true, force: true })
      renameSync(aside, CONFIG)
    }
    await field('proxy').fill('')
    await save('proxy')
    await expectVisible(toast(page, 'success', '保存成功！'))
    assert.deepEqual(app.pageErrors, [])
  })
})
