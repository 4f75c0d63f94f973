// The upload history against the real client and the development host: a scanned folder's
// images found by a Chinese and a Latin search, every result selected and copied as Markdown,
// one forgotten, one deleted on the host, and both layouts at the window's size.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { APP_URL, openApp, openView, env, api, toast, expectVisible, clearFeedback, screenshot, until } from './helpers.mjs'
import { writeNamedPngs } from './images.mjs'

const FOLDER = join(env('E2E_PICTURES'), 'history-album')
const NAMES = ['屏幕截图 2026-12-01 093012.png', 'hist-a.png', 'hist-b.png', 'hist-c.png']

async function servedStatus(url) {
  return (await fetch(url)).status
}

async function historyOf(q) {
  const answer = await api(`/api/history?q=${encodeURIComponent(q)}&limit=200&format=markdown`)
  assert.equal(answer.code, 200, answer.msg)
  return answer.data.items
}

describe('upload history', () => {
  let app, page

  before(async () => {
    writeNamedPngs(FOLDER, NAMES, 201)
    const scanned = await api('/api/scan', { method: 'POST', body: new URLSearchParams({ full_path: FOLDER }) })
    assert.equal(scanned.code, 200, scanned.msg)
    await until('the folder uploaded', async () => (await historyOf('history-album')).length === NAMES.length, {
      timeout: 120_000,
    })
    app = await openApp('history')
    page = app.page
  })
  after(async () => {
    if (page) await screenshot(page, 'history-end')
    await app?.close()
  })

  const items = () => page.locator('.history-item')
  const search = async (text) => {
    const answered = page.waitForResponse((r) => r.url().includes('/api/history?') && r.url().includes('q='))
    await page.locator('.history-search input').fill(text)
    await answered
    await page.waitForTimeout(100)
  }

  it('finds images by a Chinese word and by a folder name', async () => {
    await search('截图')
    await until('one match', async () => (await items().count()) === 1, { timeout: 10_000, interval: 200 })
    assert.equal((await items().first().locator('.history-name').innerText()).trim(), NAMES[0])
    assert.equal((await items().first().locator('.history-origin').innerText()).trim(), FOLDER)
    await search('HISTORY-ALBUM/HIST')
    await until('three matches', async () => (await items().count()) === 3, { timeout: 10_000, interval: 200 })
    assert.match(await page.locator('.history-count').innerText(), /共 3 张/)
  })

  it('copies every result as Markdown, as the server writes the links', async () => {
    await search('history-album')
    await until('four matches', async () => (await items().count()) === 4, { timeout: 10_000, interval: 200 })
    await page.locator('.select-all-results').click()
    assert.match(await page.locator('.history-count').innerText(), /已选 4 张/)
    await page.locator('.history-actions .link-format').getByText('Markdown', { exact: true }).click()
    await clearFeedback(page)
    await page.locator('.copy-links').click()
    await expectVisible(toast(page, 'success', '内容已复制！'))
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const expected = (await historyOf('history-album')).map((item) => item.link)
    assert.deepEqual(copied.split('\n'), expected)
    assert.ok(expected.every((link) => link.startsWith('![')))
  })

  it('forgets one record and deletes one image on the host', async () => {
    const before = await historyOf('hist-a')
    assert.equal(before.length, 1)
    await search('hist-a')
    await until('one match', async () => (await items().count()) === 1, { timeout: 10_000, interval: 200 })
    await items().first().click()
    await page.locator('.forget-history').click()
    await page.locator('.el-message-box', { hasText: '1 张' }).getByRole('button', { name: '确定' }).click()
    await expectVisible(toast(page, 'success', '已移除 1 条记录'))
    assert.equal((await historyOf('hist-a')).length, 0)
    assert.equal(await servedStatus(before[0].url), 200)

    const doomed = (await historyOf('hist-b'))[0]
    await search('hist-b')
    await until('one match', async () => (await items().count()) === 1, { timeout: 10_000, interval: 200 })
    await items().first().click()
    await page.locator('.delete-on-host').click()
    await page.locator('.el-message-box', { hasText: '1 张' }).getByRole('button', { name: '确定' }).click()
    await expectVisible(toast(page, 'success', '已在图床删除 1 张图片'))
    await until('the item gone', async () => (await items().count()) === 0, { timeout: 10_000, interval: 200 })
    assert.equal((await historyOf('hist-b')).length, 0)
    assert.equal(await servedStatus(doomed.url), 404)
  })

  it('shows both layouts within the window and remembers the choice', async () => {
    await page.setViewportSize({ width: 1024, height: 768 })
    await search('')
    for (const layout of ['list', 'grid']) {
      const saved = page.waitForResponse((r) => r.url().includes('/api/setConf'))
      await page.locator(`.history-layout [title="${layout === 'list' ? '列表' : '网格'}"]`).click()
      await saved
      await page.locator(`.history-${layout}`).waitFor()
      const boxes = await items().evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()))
      assert.ok(boxes.length >= 2, `${layout}: items shown`)
      for (const box of boxes) assert.ok(box.right <= 1024 && box.left >= 0, `${layout}: an item outside the window`)
      assert.equal((await api('/api/getConf?prefix=history')).data.layout, layout)
      await screenshot(page, `history-${layout}`)
    }
    assert.deepEqual(app.pageErrors, [])
  })
})
