// The upload view against the real client: scanning, progress, retry, delete and prune.
// run.sh seeds two tasks: "last-winter", created 70 days ago and fully uploaded, and
// "failed-once", created an hour ago, whose two images failed (their files are fine now).
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import {
  openApp,
  openView,
  env,
  api,
  toast,
  expectVisible,
  clearFeedback,
  screenshot,
  until,
  awayFromJobRun,
} from './helpers.mjs'

const pictures = env('E2E_PICTURES')
const HOLIDAY = join(pictures, 'holiday') // 25 images
const FAILED_ONCE = join(pictures, 'failed-once')
const LAST_WINTER = join(pictures, 'last-winter')
const EMPTY = join(pictures, 'empty-folder')

describe('upload view', () => {
  let app, page
  const requests = []

  before(async () => {
    app = await openApp()
    page = app.page
    page.on('request', (req) => requests.push(new URL(req.url()).pathname))
  })
  after(async () => {
    if (page) await screenshot(page, 'upload-view-end')
    await app?.close()
  })

  const row = (path) => page.locator('.task-table .el-table__body-wrapper tr.el-table__row', { hasText: path })
  const percentOf = async (path) => (await row(path).first().locator('.task-percent').innerText()).trim()
  const failOf = async (path) => (await row(path).first().locator('.task-fail').innerText()).trim()
  const tooltipOf = async (path) => {
    await row(path).first().locator('.task-percent').hover()
    const tip = page.locator('.el-popper.is-dark:visible')
    await expectVisible(tip)
    const text = (await tip.last().innerText()).trim()
    await page.mouse.move(600, 20)
    return text
  }
  const scan = async (path) => {
    await page.locator('.scan-path input').fill(path)
    await page.locator('.scan-button').click()
  }

  it('opens on the upload view with its menu item highlighted and the stored tasks listed', async () => {
    await expectVisible(page.getByRole('heading', { name: '任务列表' }))
    assert.match(await page.locator('.menu-upload').getAttribute('class'), /is-active/)
    await expectVisible(row(FAILED_ONCE))
    await expectVisible(row(LAST_WINTER))
    // Tasks settled before the page opened show their progress at once, not at the first 10-s poll.
    const shownAtOnce = { timeout: 5000, interval: 100 }
    await until('the uploaded task at 100%', async () => (await percentOf(LAST_WINTER)) === '100%', shownAtOnce)
    await until('the failed task counted', async () => (await failOf(FAILED_ONCE)) === '2', shownAtOnce)
    assert.equal(await percentOf(FAILED_ONCE), '100%')
    // The loading overlay goes once the list has come.
    await until('the overlay gone', async () => (await page.locator('.task-table .el-loading-mask:visible').count()) === 0, {
      timeout: 5000,
      interval: 200,
    })

    // "添加时间": local time, only the month padded.
    const d = new Date(Number(env('E2E_TASK_RECENT_CREATED')) * 1000)
    const shown = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${d.getDate()} ${d.getHours()}:${d.getMinutes()}:${d.getSeconds()}`
    assert.equal((await row(FAILED_ONCE).locator('td').nth(4).innerText()).trim(), shown)
  })

  it('creates the view anew when the menu comes back to it', async () => {
    await openView(page, 'setting')
    assert.match(await page.locator('.menu-setting').getAttribute('class'), /is-active/)
    const before = requests.filter((p) => p === '/api/task/list').length
    await openView(page, 'upload')
    await expectVisible(row(FAILED_ONCE))
    assert.equal(requests.filter((p) => p === '/api/task/list').length, before + 1)
    // The item of the view already shown changes nothing.
    await page.locator('.menu-upload').click()
    await page.waitForTimeout(500)
    assert.equal(requests.filter((p) => p === '/api/task/list').length, before + 1)
  })

  it('checks the path before scanning and shows the refusals of the back end', async () => {
    const scans = () => requests.filter((p) => p === '/api/scan').length
    const cases = [
      { path: '', message: '路径不能为空！', sent: false },
      { path: '/tmp/', message: '路径不正确！', sent: false },
      { path: join(pictures, 'no-such-folder'), message: '文件夹不存在！', sent: true },
    ]
    for (const { path, message, sent } of cases) {
      await clearFeedback(page)
      const count = scans()
      await scan(path)
      await expectVisible(toast(page, 'error', message))
      assert.equal(scans(), count + (sent ? 1 : 0), `request sent for ${JSON.stringify(path)}`)
      // A refused path stays in the input.
      assert.equal(await page.locator('.scan-path input').inputValue(), path)
    }

    // The same folder can be scanned twice; the third time is refused.
    for (let i = 0; i < 2; i++) {
      await clearFeedback(page)
      await scan(EMPTY)
      await expectVisible(toast(page, 'success', '扫描成功！'))
    }
    await clearFeedback(page)
    await scan(EMPTY)
    await expectVisible(toast(page, 'error', '该文件夹已存在！'))
    assert.equal(await row(EMPTY).count(), 2)
  })

  it('scans a folder, refuses to delete it while it uploads and watches it reach 100%', async () => {
    await page.locator('.scan-path input').fill('')
    await clearFeedback(page)
    await scan(HOLIDAY)
    await expectVisible(toast(page, 'success', '扫描成功！'))
    const first = page.locator('.task-table .el-table__body-wrapper tr.el-table__row').first()
    assert.match(await first.innerText(), /holiday/)
    assert.equal(await page.locator('.scan-path input').inputValue(), '')
    assert.equal(await percentOf(HOLIDAY), '0%')
    assert.equal(await failOf(HOLIDAY), '0')
    // Its images are counted as soon as it is added.
    await until('the new task counted', async () => /^\d+\/25$/.test(await tooltipOf(HOLIDAY)), {
      timeout: 5000,
      interval: 200,
    })
    assert.equal(await row(HOLIDAY).locator('.task-retry').isDisabled(), true)
    const taskId = Number((await first.locator('td').first().innerText()).trim())

    // The scheduler starts one upload a second and takes 20 images a run, so the task stays
    // part-way for a while: the view shows it and the back end refuses to delete it.
    await until('the task part-way on the page', async () => {
      const percent = parseInt(await percentOf(HOLIDAY), 10)
      return percent > 0 && percent < 100
    })
    const { data: progress } = await api(`/api/task/progress?task_id=${taskId}`)
    assert.ok(progress.complete > 0 && progress.complete < progress.total, JSON.stringify(progress))
    await clearFeedback(page)
    await row(HOLIDAY).locator('.task-delete').click()
    await expectVisible(toast(page, 'error', '进行中的任务不能删除！'))
    assert.equal(await row(HOLIDAY).count(), 1)

    await until('the task at 100%', async () => (await percentOf(HOLIDAY)) === '100%', { timeout: 120_000 })
    assert.equal(await tooltipOf(HOLIDAY), '25/25')
    assert.equal(await failOf(HOLIDAY), '0')
    // Tasks without images count as finished, from the moment they are added.
    assert.equal(await percentOf(EMPTY), '100%')
    await screenshot(page, 'upload-view')
  })

  it("retries a task's failed images until they are uploaded", async () => {
    await until('the failures of the seeded task', async () => (await failOf(FAILED_ONCE)) === '2', { timeout: 15_000 })
    const retry = row(FAILED_ONCE).locator('.task-retry')
    assert.equal(await retry.isDisabled(), false)
    await clearFeedback(page)
    await retry.click()
    await expectVisible(toast(page, 'success', '任务重试成功！'))
    await until(
      'the retried images uploaded',
      async () => (await failOf(FAILED_ONCE)) === '0' && (await percentOf(FAILED_ONCE)) === '100%',
    )
    assert.equal(await retry.isDisabled(), true)
  })

  it('says beside "任务优化" what it deletes', async () => {
    await page.locator('.prune-help').hover()
    const tip = page.locator('.el-popper.is-dark:visible', { hasText: '删除一个月前或更早创建的任务，连同它们的图片记录和链接' })
    await expectVisible(tip)
    const [help, button] = [await page.locator('.prune-help').boundingBox(), await page.locator('.prune-button').boundingBox()]
    assert.ok(help.x >= button.x + button.width && help.x - (button.x + button.width) < 40, 'the help sits beside the button')
    await page.mouse.move(600, 20)
  })

  it('deletes a finished task and prunes the tasks of a month ago', async () => {
    await awayFromJobRun()
    await clearFeedback(page)
    await row(FAILED_ONCE).locator('.task-delete').click()
    await expectVisible(toast(page, 'success', '任务删除成功！'))
    assert.equal(await row(FAILED_ONCE).count(), 0)
    const { data: listed } = await api('/api/task/list')
    assert.ok(!listed.some((t) => t.path === FAILED_ONCE), 'deleted task still stored')

    const prunes = () => requests.filter((p) => p === '/api/task/optimizedtask').length
    const count = prunes()
    const confirm = page.locator('.el-popconfirm:visible')
    await page.locator('.prune-button').click()
    await expectVisible(confirm.getByText('将删除一个月之前的任务？'))
    await confirm.getByRole('button', { name: '取消' }).click()
    await confirm.waitFor({ state: 'hidden' })
    assert.equal(prunes(), count)
    assert.equal(await row(LAST_WINTER).count(), 1)

    await clearFeedback(page)
    await page.locator('.prune-button').click()
    await confirm.getByRole('button', { name: '确定' }).click()
    await expectVisible(toast(page, 'success', '任务优化成功！'))
    await row(LAST_WINTER).waitFor({ state: 'detached' })
    await expectVisible(row(HOLIDAY))
    assert.deepEqual(app.pageErrors, [])
  })
})
