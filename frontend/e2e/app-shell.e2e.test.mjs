// The page's frame in index.html: drawn by its own style block while the script and the
// stylesheet load, and replaced by the app without the menu moving.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openApp, expectVisible } from './helpers.mjs'

const LABELS = ['图片上传', 'URL上传', '上传历史', '系统设置']

// Where each menu label starts. (Its width changes with the font: the web font comes with
// the app's stylesheet.)
async function labelPlaces(page) {
  const boxes = await Promise.all(
    LABELS.map((label) => page.locator('.left-menu li', { hasText: label }).locator('span').boundingBox()),
  )
  return boxes.map(({ x, y, height }) => ({ x, y, height }))
}

// A rule of the kit's stylesheet that index.html's style block does not have.
const kitStylesApplied = (page) => page.evaluate(() => getComputedStyle(document.querySelector('.el-menu')).position === 'relative')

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
    const before = await labelPlaces(page)
    assert.equal(await kitStylesApplied(page), false, 'the stylesheet waits for the app')

    release()
    await expectVisible(page.locator('.left-menu .el-icon svg'))
    await expectVisible(page.locator('.menu-upload.is-active'))
    assert.equal(await kitStylesApplied(page), true)
    assert.deepEqual(await labelPlaces(page), before)
    assert.equal(await page.locator('.left-menu li').count(), 4)
    assert.deepEqual(app.pageErrors, [])
  })
})
