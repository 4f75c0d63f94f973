// The task details drawer and the compression setting against the real client and the
// development host: a scanned folder's images, their links copied and exported (the server
// writes every link, so a row copied alone, the whole task copied and the export agree, even
// for awkward file names), then what the host receives and what stays on disk with compression
// off and with compressed copies.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import {
  APP_URL,
  openApp,
  openView,
  env,
  api,
  toast,
  expectVisible,
  clearFeedback,
  screenshot,
  settled,
  until,
} from './helpers.mjs'
import { writePngs, writeNamedPngs } from './images.mjs'

const pictures = env('E2E_PICTURES')
// Each folder holds its own PNGs (distinct seeds), written here before the run of this file.
const ALBUM = join(pictures, 'details-album') // uploaded in the default mode, compressed in place
const ORIGINALS = join(pictures, 'details-originals') // uploaded with compression off
const KEPT = join(pictures, 'details-kept') // uploaded as compressed copies
const AWKWARD = join(pictures, 'details-awkward') // names that need escaping in some link formats
const AWKWARD_NAMES = [
  'a]b (1).png',
  '[tag] photo.png',
  `it's "q".png`,
  'x<y>&z.png',
  '$url-$name.png',
  '照片 1.png',
]
// Every placeholder, twice for the name, between characters that Markdown and HTML treat specially.
const TEMPLATE = '[$name]($url) <$ext> "$name" & $url'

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

// The first page of a task's images; each row's `link` is in `format` (the URL without one).
async function imagesOf(taskId, format) {
  const answer = await api(`/api/task/images?task_id=${taskId}&page=1${format ? `&format=${format}` : ''}`)
  assert.equal(answer.code, 200, answer.msg)
  return answer.data
}

// The export route's text for a task, as the page's copy-all asks it.
async function exported(taskId, format) {
  const res = await fetch(new URL(`/api/task/export?task_id=${taskId}&format=${format}`, APP_URL))
  assert.equal(res.status, 200, `the export in ${format} answered HTTP ${res.status}`)
  return res.text()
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
    writeNamedPngs(AWKWARD, AWKWARD_NAMES, 131)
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

  // Picks a link format in the open drawer and waits until its rows carry their links in it.
  async function chooseFormat(label, format) {
    const current = (await page.locator('.task-details-drawer .link-format .is-active').innerText()).trim()
    if (current !== label) {
      const loaded = page.waitForResponse(
        (r) => r.url().includes('/api/task/images') && r.url().includes(`format=${format}`),
      )
      await page.locator('.task-details-drawer .link-format').getByText(label, { exact: true }).click()
      await loaded
    }
    await page.locator('.details-table .el-loading-mask').first().waitFor({ state: 'hidden' })
  }

  async function readClipboard() {
    return page.evaluate(() => navigator.clipboard.readText())
  }

  async function copyAllLinks() {
    await clearFeedback(page)
    await page.locator('.copy-all').click()
    await expectVisible(toast(page, 'success', '内容已复制！'))
    return readClipboard()
  }

  // The clipboard after the copy button of each row of the drawer, in the rows' order.
  async function copyEachRow() {
    const copies = []
    const count = await drawerRows().count()
    for (let i = 0; i < count; i++) {
      await clearFeedback(page)
      await drawerRows().nth(i).locator('.details-copy').click()
      await expectVisible(toast(page, 'success', '内容已复制！'))
      copies.push(await readClipboard())
    }
    return copies
  }

  async function closeDrawer() {
    await page.locator('.task-details-drawer .el-drawer__close-btn').click()
    await page.locator('.details-path').waitFor({ state: 'hidden' })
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

    // The window's size: every button, each state's text and each link lie inside it.
    await page.setViewportSize({ width: 1024, height: 768 })
    await settled(page)
    const layout = await page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect()
        return { left: r.left, right: r.right, width: r.width }
      }
      const all = (selector) => [...document.querySelectorAll(selector)]
      return {
        controls: all('.task-details-drawer .details-toolbar button, .task-details-drawer .link-format label').map(
          (el) => ({ text: el.innerText.trim(), ...box(el) }),
        ),
        states: all('.details-table .details-state').map((tag) => ({
          text: tag.innerText.trim(),
          overflows: tag.scrollWidth > tag.clientWidth,
          ...box(tag),
          cell: box(tag.closest('.cell')),
        })),
        links: all('.details-table .details-link').map((link) => ({
          ...box(link),
          url: box(link.querySelector('.details-url')),
          cell: box(link.closest('.cell')),
        })),
      }
    })
    assert.ok(layout.controls.some((c) => c.text === '导出'), JSON.stringify(layout.controls))
    for (const control of layout.controls) {
      assert.ok(control.left >= 0 && control.right <= 1024, `${control.text} at ${control.left}-${control.right}`)
    }
    assert.equal(layout.states.length, 3)
    for (const state of layout.states) {
      assert.equal(state.text, '已上传')
      assert.ok(!state.overflows && state.width > 30, `the state tag is ${state.width} px wide`)
      assert.ok(state.left >= state.cell.left && state.right <= Math.min(state.cell.right, 1024), JSON.stringify(state))
    }
    assert.equal(layout.links.length, 3)
    for (const link of layout.links) {
      assert.ok(link.url.width > 100, `the link shows ${link.url.width} px`)
      assert.ok(link.url.right <= Math.min(link.cell.right, 1024), JSON.stringify(link))
    }
    await screenshot(page, 'task-details')
  })

  it('copies the links in Markdown, the whole task and one row', async () => {
    const images = await imagesOf(albumId)
    await chooseFormat('Markdown', 'markdown')

    const copied = await copyAllLinks()
    const expected = images.map((r) => `![${stem(r.name)}](${r.url})`)
    assert.deepEqual(lines(copied).sort(), expected.sort())

    const first = drawerRows().first()
    const name = (await first.locator('td').nth(1).innerText()).trim()
    const image = images.find((r) => r.name === name)
    await clearFeedback(page)
    await first.locator('.details-copy').click()
    await expectVisible(toast(page, 'success', '内容已复制！'))
    const row = await readClipboard()
    assert.equal(row, `![${stem(name)}](${image.url})`)
    assert.ok(lines(copied).includes(row), 'the row copied alone reads as it does among all')
  })

  it('exports the task as a CSV file named after the folder', async () => {
    const images = await imagesOf(albumId)
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.export-csv').click()])
    // The server's name for the file, from its Content-Disposition.
    assert.equal(download.suggestedFilename(), 'details-album-csv.csv')
    const csv = lines(readFileSync(await download.path(), 'utf8'))
    assert.equal(csv.length, 1 + images.length, csv.join('\n'))
    for (const image of images) {
      assert.equal(csv.filter((line) => line.includes(image.url)).length, 1, `${image.url} once in the CSV`)
    }

    await closeDrawer()
    // In the default mode the photos were recompressed in place: the checks below, which
    // compare bytes, would prove nothing if compressing these files left them as they were.
    for (const [name, bytes] of Object.entries(written.album)) {
      assert.ok(!readFileSync(join(ALBUM, name)).equals(bytes), `${name} unchanged by compression in place`)
    }
  })

  it('gives the same links for awkward file names from a row, the whole task and the export', async () => {
    const taskId = await scanAndWait(AWKWARD, AWKWARD_NAMES.length)
    assert.deepEqual((await imagesOf(taskId)).map((r) => r.name).sort(), [...AWKWARD_NAMES].sort())

    await row(AWKWARD).locator('.task-details').click()
    await expectVisible(page.locator('.details-path', { hasText: AWKWARD }))
    await until('every row in the drawer', async () => (await drawerRows().count()) === AWKWARD_NAMES.length, {
      timeout: 10_000,
      interval: 200,
    })

    for (const [label, format] of [
      ['HTML', 'html'],
      ['BBCode', 'bbcode'],
      ['自定义', 'custom'],
      ['Markdown', 'markdown'],
    ]) {
      await chooseFormat(label, format)
      if (format === 'custom') {
        // Left unsaved: the first row's copy stores it before asking for the link.
        await page.locator('.link-template input').fill(TEMPLATE)
      }
      const copies = await copyEachRow()
      const all = await copyAllLinks()
      const fromExport = await exported(taskId, format)
      const fromRows = (await imagesOf(taskId, format)).map((r) => r.link)

      assert.equal(copies.length, AWKWARD_NAMES.length)
      assert.equal(new Set(copies).size, copies.length, `${format}: one link per image\n${copies.join('\n')}`)
      assert.ok(copies.every((link) => link !== ''), `${format}: an empty link`)
      assert.deepEqual(lines(all), lines(fromExport), `${format}: copy-all and the export differ`)
      assert.deepEqual([...copies].sort(), lines(all).sort(), `${format}: the rows copied alone and copy-all differ`)
      assert.deepEqual([...fromRows].sort(), [...copies].sort(), `${format}: the copies and the rows' links differ`)
      if (format === 'custom') assert.equal((await api('/api/getConf?prefix=links')).data.template, TEMPLATE)
    }
    await closeDrawer()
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
