// The task details drawer and the compression setting against the real client and the
// development host: a scanned folder's images, their links copied and exported, then what the
// host receives and what stays on disk with compression off and with compressed copies.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { openApp, openView, env, api, toast, expectVisible, clearFeedback, screenshot, until } from './helpers.mjs'
import { writePngs } from './images.mjs'

const pictures = env('E2E_PICTURES')
// Each folder holds its own PNGs (distinct seeds), written here before the run of this file.
const ALBUM = join(pictures, 'details-album') // uploaded in the default mode, compressed in place
const ORIGINALS = join(pictures, 'details-originals') // uploaded with compression off
const KEPT = join(pictures, 'details-kept') // uploaded as compressed copies

const stem = (name) => name.replace(/\.[^.]*$/, '')
const lines = (text) => text.split(/\r?\n/).filter((line) => line !== '')

// The bytes of each file of `folder` as written, by file name.
function writeFolder(folder, count, seed) {
  const names = writePngs(folder, count, seed)
  return Object.fromEntries(names.map((name) => [name, readFileSync(join(folder, name))]))
}

async function served(url) {
  const res = await fetch(url)
  assert.equal(res.status, 200, `${url} answered HTTP ${res.status}`)
  return Buffer.from(await res.arrayBuffer())
}

async function imagesOf(taskId) {
  const answer = await api(`/api/task/images?task_id=${taskId}&page=1`)
  assert.equal(answer.code, 200, answer.msg)
  return answer.data
}

describe('task details and image compression', () => {
  let app, page
  let written
  let albumId

  before(async () => {
    written = {
      album: writeFolder(ALBUM, 3, 101),
      originals: writeFolder(ORIGINALS, 2, 111),
      kept: writeFolder(KEPT, 2, 121),
    }
    app = await openApp()
    page = app.page
  })
  after(async () => {
    if (page) await screenshot(page, 'task-details-end')
    await app?.close()
    // The other files' tests run in the default mode.
    await api('/api/setConf?prefix=compress', { method: 'POST', body: new URLSearchParams({ mode: 'replace' }) })
  })

  const row = (path) => page.locator('.task-table .el-table__body-wrapper tr.el-table__row', { hasText: path })
  const drawerRows = () => page.locator('.details-table .el-table__body-wrapper tr.el-table__row')

  // Scans `folder` from the upload view and waits until the host has every image of it.
  async function scanAndWait(folder, count) {
    await clearFeedback(page)
    await page.locator('.scan-path input').fill(folder)
    await page.locator('.scan-button').click()
    await expectVisible(toast(page, 'success', '扫描成功！'))
    const { data: tasks } = await api('/api/task/list')
    const task = tasks.find((t) => t.path === folder)
    assert.ok(task, `no task listed for ${folder}`)
    await until(
      `every image of ${folder} uploaded`,
      async () => {
        const { data } = await api(`/api/task/progress?task_id=${task.id}`)
        assert.equal(data.fail, 0, `failed uploads in ${folder}`)
        return data.total === count && data.complete === count
      },
      { timeout: 120_000 },
    )
    return task.id
  }

  async function chooseCompression(label, mode) {
    const loaded = page.waitForResponse((r) => r.url().includes('/api/getConf') && r.url().includes('prefix=compress'))
    await openView(page, 'setting')
    await loaded
    // The answer is applied just after it has come; a choice made before would be overwritten.
    await page.waitForTimeout(300)
    await page.locator('.conf-compress').getByText(label, { exact: true }).click()
    await clearFeedback(page)
    await page.locator('.save-compress').click()
    await expectVisible(toast(page, 'success', '保存成功！'))
    assert.equal((await api('/api/getConf?prefix=compress')).data.mode, mode)
    await openView(page, 'upload')
  }

  it('shows the images of an uploaded folder in the details drawer', async () => {
    albumId = await scanAndWait(ALBUM, 3)
    const images = await imagesOf(albumId)
    assert.deepEqual(images.map((r) => r.name).sort(), Object.keys(written.album).sort())

    await row(ALBUM).locator('.task-details').click()
    await expectVisible(page.locator('.details-path', { hasText: ALBUM }))
    const soon = { timeout: 10_000, interval: 200 }
    const text = async (selector) => (await page.locator(selector).innerText()).trim()
    await until('3 rows in the drawer', async () => (await drawerRows().count()) === 3, soon)
    await until('the counts of the task', async () => (await text('.details-uploaded')) === '已上传 3', soon)
    assert.equal(await text('.details-total'), '总数 3')
    assert.equal(await text('.details-failed'), '失败 0')
    for (let i = 0; i < 3; i++) {
      const tr = drawerRows().nth(i)
      const name = (await tr.locator('td').nth(1).innerText()).trim()
      const image = images.find((r) => r.name === name)
      assert.ok(image, `row ${i} shows ${name}`)
      assert.equal((await tr.locator('.details-state').innerText()).trim(), '已上传')
      assert.equal((await tr.locator('.details-dimensions').innerText()).trim(), '48×32')
      assert.equal(await tr.locator('.details-url').getAttribute('title'), image.url)
    }
    await screenshot(page, 'task-details')
  })

  it('copies the links in Markdown, the whole task and one row', async () => {
    const images = await imagesOf(albumId)
    await page.locator('.link-format').getByText('Markdown', { exact: true }).click()

    await clearFeedback(page)
    await page.locator('.copy-all').click()
    await expectVisible(toast(page, 'success', '内容已复制！'))
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const expected = images.map((r) => `![${stem(r.name)}](${r.url})`)
    assert.deepEqual(lines(copied).sort(), expected.sort())

    const first = drawerRows().first()
    const name = (await first.locator('td').nth(1).innerText()).trim()
    const image = images.find((r) => r.name === name)
    await clearFeedback(page)
    await first.locator('.details-copy').click()
    await expectVisible(toast(page, 'success', '内容已复制！'))
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `![${stem(name)}](${image.url})`)
  })

  it('exports the task as a CSV file named after the folder', async () => {
    const images = await imagesOf(albumId)
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.export-csv').click()])
    assert.equal(download.suggestedFilename(), 'details-album.csv')
    const csv = lines(readFileSync(await download.path(), 'utf8'))
    assert.equal(csv.length, 1 + images.length, csv.join('\n'))
    for (const image of images) {
      assert.equal(csv.filter((line) => line.includes(image.url)).length, 1, `${image.url} once in the CSV`)
    }

    await page.locator('.task-details-drawer .el-drawer__close-btn').click()
    await page.locator('.details-path').waitFor({ state: 'hidden' })
    // In the default mode the photos were recompressed in place: the checks below, which
    // compare bytes, would prove nothing if compressing these files left them as they were.
    for (const [name, bytes] of Object.entries(written.album)) {
      assert.ok(!readFileSync(join(ALBUM, name)).equals(bytes), `${name} unchanged by compression in place`)
    }
  })

  it('uploads the original bytes with compression off', async () => {
    await chooseCompression('不压缩，原图上传', 'off')
    const taskId = await scanAndWait(ORIGINALS, 2)
    for (const image of await imagesOf(taskId)) {
      const original = written.originals[image.name]
      assert.ok(original, `unexpected file ${image.name}`)
      assert.ok((await served(image.url)).equals(original), `the host holds other bytes for ${image.name}`)
      assert.ok(readFileSync(join(ORIGINALS, image.name)).equals(original), `${image.name} changed on disk`)
    }
  })

  it('uploads compressed copies and keeps the photos as they were', async () => {
    await chooseCompression('压缩副本上传，保留原图', 'copy')
    const taskId = await scanAndWait(KEPT, 2)
    for (const image of await imagesOf(taskId)) {
      const original = written.kept[image.name]
      assert.ok(original, `unexpected file ${image.name}`)
      assert.ok(readFileSync(join(KEPT, image.name)).equals(original), `${image.name} changed on disk`)
      assert.ok(!(await served(image.url)).equals(original), `the host got ${image.name} uncompressed`)
    }
    // The copies are removed once sent.
    await until(
      'only the photos left in the folder',
      async () => readdirSync(KEPT).sort().join('\n') === Object.keys(written.kept).sort().join('\n'),
      { timeout: 10_000, interval: 200 },
    )
    assert.deepEqual(app.pageErrors, [])
  })
})
