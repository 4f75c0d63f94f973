// The page's frame in index.html: drawn while the script loads, and replaced by the app
// without the menu moving.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openApp, expectVisible } from './helpers.mjs'

const LABELS = ['图片上传', 'URL上传', '系统设置']

// Where each menu label sits on the screen, once the stylesheet and the font apply (the
// window draws nothing before the stylesheet has loaded).
async function labelBoxes(page) {
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.app-aside')).position === 'fixed')
  await page.evaluate(() => document.fonts.ready)
  return Promise.all(LABELS.map((label) => page.locator('.left-menu li', { hasText: label }).locator('span').boundingBox()))
}

describe('the page before its script has run', () => {
  let app, page

  before(async () => {
    app = await openApp()
    page = app.page
  })
  after(async () => app?.close())

  it('shows the menu, then the app draws it in the same place', async () => {
    // The script is held back: what shows is the document alone.
    let release
    const held = new Promise((resolve) => (release = resolve))
    await page.route('**/assets/*.js', async (route) => {
      await held
      await route.continue()
    })
    // The script runs before DOMContentLoaded: the navigation is followed only to its start.
    await page.reload({ waitUntil: 'commit' })
    for (const label of LABELS) await expectVisible(page.locator('.left-menu li', { hasText: label }))
    assert.equal(await page.locator('.left-menu .el-icon svg').count(), 0, 'the icons come with the app')
    const before = await labelBoxes(page)

    release()
    await expectVisible(page.locator('.left-menu .el-icon svg'))
    await expectVisible(page.locator('.menu-upload.is-active'))
    assert.deepEqual(await labelBoxes(page), before)
    assert.equal(await page.locator('.left-menu li').count(), 3)
    assert.deepEqual(app.pageErrors, [])
  })
})
