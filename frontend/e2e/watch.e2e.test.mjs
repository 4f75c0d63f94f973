// Watched folders against the real client and the development host: the switch in the task
// details turns watching on, the task list tags the task, images that land in the folder
// afterwards become rows and are uploaded, and once switched off the folder is left alone.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, renameSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { openApp, env, api, toast, expectVisible, clearFeedback, screenshot, until } from './helpers.mjs'
import { makePng, writeNamedPngs } from './images.mjs'

const pictures = env('E2E_PICTURES')
const WATCHED = join(pictures, 'watched-folder')

describe('watched folders', () => {
  let app, page
  let taskId

  before(async () => {
    mkdirSync(WATCHED, { recursive: true })
    writeNamedPngs(WATCHED, ['first.png'], 201)
    app = await openApp()
    page = app.page
  })
  after(async () => {
    if (page) await screenshot(page, 'watch-end')
    if (taskId) await api('/api/task/watch', { method: 'POST', body: new URLSearchParams({ task_id: taskId, on: '0' }) })
    await app?.close()
  })

  const row = () => page.locator('.task-table .el-table__body-wrapper tr.el-table__row', { hasText: WATCHED })
  const progressOf = async () => (await api(`/api/task/progress?task_id=${taskId}`)).data

  it('turns watching on in the details and tags the task', async () => {
    await page.locator('.scan-path input').fill(WATCHED)
    await page.locator('.scan-button').click()
    await expectVisible(toast(page, 'success', '扫描成功！'))
    taskId = (await api('/api/task/list')).data.find((t) => t.path === WATCHED).id
    assert.equal(await row().locator('.task-watching').count(), 0)

    await row().locator('.task-details').click()
    const toggle = page.locator('.task-details-drawer .watch-switch')
    await expectVisible(toggle)
    assert.match(await toggle.innerText(), /自动上传新图片/)
    await clearFeedback(page)
    await toggle.click()
    await expectVisible(toast(page, 'success', '已开启自动上传新图片'))
    await expectVisible(page.locator('.task-details-drawer .details-watching', { hasText: '监视中' }))
    await page.locator('.task-details-drawer .el-drawer__close-btn').click()
    await expectVisible(row().locator('.task-watching', { hasText: '监视中' }))

    const listed = (await api('/api/task/list')).data.find((t) => t.id === taskId)
    assert.equal(listed.watching, true)
    // The tag comes from the list, so it is there after a reload too.
    await page.reload()
    await expectVisible(row().locator('.task-watching', { hasText: '监视中' }))
  })

  it('uploads images that arrive in the folder, written or renamed from a temporary name', async () => {
    writeFileSync(join(WATCHED, 'second.png'), makePng(202))
    writeFileSync(join(WATCHED, 'third.tmp'), makePng(203))
    renameSync(join(WATCHED, 'third.tmp'), join(WATCHED, 'third.png'))
    writeFileSync(join(WATCHED, 'notes.txt'), 'not an image')
    await until(
      'the new images uploaded',
      async () => {
        const progress = await progressOf()
        assert.equal(progress.fail, 0)
        return progress.total === 3 && progress.complete === 3
      },
      { timeout: 120_000 },
    )
    const names = (await api(`/api/task/images?task_id=${taskId}&page=1`)).data.map((r) => r.name).sort()
    assert.deepEqual(names, ['first.png', 'second.png', 'third.png'])
    // The polled progress reaches the row.
    await until('the row shows 100%', async () => (await row().locator('.task-percent').innerText()).trim() === '100%', {
      timeout: 30_000,
    })
  })

  it('leaves the folder alone once switched off', async () => {
    await row().locator('.task-details').click()
    await clearFeedback(page)
    await page.locator('.task-details-drawer .watch-switch').click()
    await expectVisible(toast(page, 'success', '已关闭自动上传新图片'))
    await page.locator('.task-details-drawer .el-drawer__close-btn').click()
    await row().locator('.task-watching').waitFor({ state: 'detached' })

    writeFileSync(join(WATCHED, 'later.png'), makePng(204))
    await new Promise((r) => setTimeout(r, 5000))
    assert.equal((await progressOf()).total, 3)
    assert.equal((await api('/api/task/list')).data.find((t) => t.id === taskId).watching, false)
    assert.deepEqual(app.pageErrors, [])
  })
})
