// The URL upload view against the real client: pasting, paging, copying and retrying.
// The image source of run.sh serves /img/* at once, /late/* only after /control/release,
// and /missing/* never.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import {
  openApp,
  env,
  api,
  toast,
  notification,
  expectVisible,
  clearFeedback,
  screenshot,
  until,
  awayFromJobRun,
} from './helpers.mjs'

const IMG = env('E2E_IMAGE_BASE')
const GOOD = Array.from({ length: 13 }, (_, i) => `${IMG}/img/photo-${i + 1}.png`)
const LATE = `${IMG}/late/photo.png`
const MISSING = `${IMG}/missing/photo.png`
// The order of the pasted lines is the order of the stored rows; the list shows the newest first.
const PASTED = [...GOOD, LATE, MISSING]

async function allRows() {
  const rows = []
  for (let page = 1; ; page++) {
    const answer = await api(`/api/url/list?page=${page}`)
    assert.equal(answer.code, 200)
    rows.push(...answer.data)
    if (answer.data.length < 13) return rows
  }
}

describe('URL upload view', () => {
  let app, page
  const requests = []

  before(async () => {
    app = await openApp('urlup')
    page = app.page
    page.on('request', (req) => requests.push(req))
  })
  after(async () => {
    await app?.close()
  })

  const text = () => page.locator('.url-text textarea')
  const addPosts = () => requests.filter((r) => new URL(r.url()).pathname === '/api/addurl')
  const listPages = () =>
    requests.filter((r) => new URL(r.url()).pathname === '/api/url/list').map((r) => new URL(r.url()).searchParams.get('page'))
  const tableRows = () => page.locator('.url-table .el-table__body-wrapper tr.el-table__row')
  const rowOf = (id) =>
    tableRows().filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^\\s*${id}\\s*$`) }) })
  const stateOf = async (id) => (await rowOf(id).locator('td').nth(3).innerText()).trim()
  const showList = async () => {
    await page.getByRole('tab', { name: '任务列表' }).click()
    await expectVisible(page.locator('.url-refresh'))
  }
  const refresh = async () => {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/url/list')
    await page.locator('.url-refresh').click()
    await answered
  }

  it('refuses malformed lists without sending them and keeps the text as typed', async () => {
    assert.match(await page.locator('.menu-urlup').getAttribute('class'), /is-active/)
    const cases = [
      ['', 'URL不能为空！'],
      [`${GOOD[0]}\nftp://127.0.0.1/photo.png`, 'ftp://127.0.0.1/photo.png格式不正确！'],
      [`${GOOD[0]}\n  \n${GOOD[1]}`, /^格式不正确！$/],
      [`HTTP://127.0.0.1/photo.png`, 'HTTP://127.0.0.1/photo.png格式不正确！'],
      [`${GOOD[0]}\n`.repeat(500), 'URL数量不能超过500个！'],
    ]
    for (const [typed, message] of cases) {
      await clearFeedback(page)
      await text().fill(typed)
      await page.locator('.url-add').click()
      await expectVisible(notification(page, '错误', message))
      assert.equal(await text().inputValue(), typed)
    }
    assert.equal(addPosts().length, 0)
  })

  it('drops empty and blank lines, trims the rest, posts the cleaned list and clears the text', async () => {
    const typed = ['', ...GOOD.slice(0, 7), ' ', '', ...GOOD.slice(7, 12), `  ${GOOD[12]}\t `, LATE, MISSING, '', ''].join('\n')
    await clearFeedback(page)
    await text().fill(typed)
    await page.mouse.move(600, 740)
    await screenshot(page, 'urlup-add')
    await page.locator('.url-add').click()
    await expectVisible(notification(page, '成功', '添加成功！'))
    assert.equal(await text().inputValue(), '')
    assert.equal(addPosts().length, 1)
    assert.equal(new URLSearchParams(addPosts()[0].postData()).get('urls'), PASTED.join('\n'))
    const stored = await allRows()
    assert.deepEqual(stored.map((r) => r.OriginURL).reverse(), PASTED)

    // "重置" empties the text and sends nothing.
    await text().fill(GOOD[0])
    await page.locator('.url-reset').click()
    assert.equal(await text().inputValue(), '')
    assert.equal(addPosts().length, 1)
  })

  it('lists the URLs 13 a page', async () => {
    await showList()
    // The list was loaded when the view was created, before the add: refreshing shows the rows.
    await refresh()
    await until('13 rows', async () => (await tableRows().count()) === 13, { timeout: 5000, interval: 200 })
    assert.equal(await page.locator('.url-pagination .el-pager li').count(), 2)
    await page.locator('.url-pagination .el-pager li', { hasText: '2' }).click()
    await until('the second page', async () => (await tableRows().count()) === 2, { timeout: 5000, interval: 200 })
    assert.equal(listPages().at(-1), '2')
    const stored = await allRows()
    const oldest = stored.at(-1)
    assert.equal(await stateOf(oldest.ID), '未开始')
    await page.locator('.url-pagination .el-pager li', { hasText: '1' }).click()
    await until('the first page', async () => (await tableRows().count()) === 13, { timeout: 5000, interval: 200 })
  })

  it('shows uploaded and failed rows, copies their links and retries one', async () => {
    // The URL job takes 10 rows a run, every 30 seconds.
    await until(
      'every URL handled',
      async () => (await allRows()).every((r) => r.State !== 0),
      { timeout: 100_000, interval: 2000 },
    )
    await refresh()
    const stored = await allRows()
    const byOrigin = Object.fromEntries(stored.map((r) => [r.OriginURL, r]))
    const done = byOrigin[GOOD[12]]
    const late = byOrigin[LATE]
    const missing = byOrigin[MISSING]
    assert.ok(GOOD.every((u) => byOrigin[u].State === 2), 'every served image uploaded')
    assert.equal(late.State, 1)
    assert.equal(missing.State, 1)

    assert.equal(await stateOf(done.ID), '完成')
    assert.equal(await stateOf(late.ID), '失败')
    assert.equal(await rowOf(done.ID).locator('.url-retry').isDisabled(), true)
    assert.equal(await rowOf(late.ID).locator('.url-retry').isDisabled(), false)
    assert.equal(await rowOf(late.ID).locator('.url-copy-new').count(), 0)
    const updated = new Date(done.UpdatedAt * 1000)
    const pad = (n) => String(n).padStart(2, '0')
    assert.equal(
      (await rowOf(done.ID).locator('td').nth(4).innerText()).trim(),
      `${updated.getFullYear()}-${pad(updated.getMonth() + 1)}-${pad(updated.getDate())} ${pad(updated.getHours())}:${pad(updated.getMinutes())}:${pad(updated.getSeconds())}`,
    )
    await screenshot(page, 'urlup-list')

    // Copying puts the link itself on the clipboard.
    for (const [icon, link] of [
      ['.url-copy-origin', done.OriginURL],
      ['.url-copy-new', done.URL],
    ]) {
      await rowOf(done.ID).locator(icon).hover()
      const tip = page.locator('.el-popper.is-dark:visible', { hasText: link })
      await expectVisible(tip)
      await clearFeedback(page)
      await rowOf(done.ID).locator(icon).click()
      await expectVisible(toast(page, 'success', '内容已复制！'))
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link)
      await page.mouse.move(600, 20)
      await tip.waitFor({ state: 'hidden' })
    }
    assert.ok(done.URL.startsWith('http://127.0.0.1:'), done.URL)

    // While the source still fails the retry is refused with the reason; once it serves, it succeeds.
    await clearFeedback(page)
    await rowOf(late.ID).locator('.url-retry').click()
    await expectVisible(notification(page, '错误', /^上传失败，原因：.+/), 30_000)
    assert.equal(await stateOf(late.ID), '失败')
    await fetch(`${IMG}/control/release`)
    await clearFeedback(page)
    await rowOf(late.ID).locator('.url-retry').click()
    await expectVisible(notification(page, '成功', '任务已重新上传！'), 30_000)
    await until('the retried row done', async () => (await stateOf(late.ID)) === '完成', { timeout: 5000, interval: 200 })
    assert.equal(await rowOf(late.ID).locator('.url-copy-new').count(), 1)
  })

  it("puts today's failures back for the next run", async () => {
    const missing = (await allRows()).find((r) => r.OriginURL === MISSING)
    await awayFromJobRun()
    await clearFeedback(page)
    await page.locator('.url-retry-today').click()
    await expectVisible(notification(page, '成功', '任务已重新上传！'))
    await until('the reset row shown', async () => (await stateOf(missing.ID)) === '未开始', { timeout: 5000, interval: 200 })
    assert.equal(await rowOf(missing.ID).locator('.url-retry').isDisabled(), true)
    assert.deepEqual(app.pageErrors, [])
  })
})
