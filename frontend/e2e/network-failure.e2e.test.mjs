// Requests that get no answer, or an HTTP error status, count as network failures: the views
// stay usable and show their fixed messages. The page comes from the real client; the chosen
// API requests are cut off in the browser, so the client's data stays untouched.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { openApp, openView, env, toast, notification, expectVisible, clearFeedback } from './helpers.mjs'

describe('views when the API fails', () => {
  let app, page
  // Path of the API -> 'abort' (no answer) or an HTTP status to answer with.
  const failing = new Map()

  before(async () => {
    app = await openApp()
    page = app.page
    await page.route('http://localhost:11280/api/**', (route) => {
      const how = failing.get(new URL(route.request().url()).pathname)
      if (how === undefined) return route.continue()
      if (how === 'abort') return route.abort('connectionrefused')
      return route.fulfill({ status: how, body: '' })
    })
  })
  after(async () => {
    await app?.close()
  })

  const failWith = (how, ...paths) => {
    failing.clear()
    for (const p of paths) failing.set(p, how)
  }

  it('upload view: a failed scan and a failed delete show their messages', async () => {
    await expectVisible(page.locator('.task-delete'))
    for (const how of ['abort', 500]) {
      failWith(how, '/api/scan', '/api/task/delete')
      await clearFeedback(page)
      const path = join(env('E2E_PICTURES'), 'holiday')
      await page.locator('.scan-path input').fill(path)
      await page.locator('.scan-button').click()
      await expectVisible(toast(page, 'error', '扫描失败！'))
      assert.equal(await page.locator('.scan-path input').inputValue(), path)
      assert.equal(await page.locator('.scan-button').isDisabled(), false, 'scan button left busy')

      const rows = await page.locator('.task-table tr.el-table__row').count()
      await clearFeedback(page)
      await page.locator('.task-delete').first().click()
      await expectVisible(toast(page, 'error', '任务删除失败！'))
      assert.equal(await page.locator('.task-table tr.el-table__row').count(), rows)
    }
  })

  it('URL upload view: a failed list load and a failed add show their messages', async () => {
    failWith('abort', '/api/url/list', '/api/addurl')
    await clearFeedback(page)
    await openView(page, 'urlup')
    await expectVisible(notification(page, '错误', '预料之外的错误！'))
    const url = `${env('E2E_IMAGE_BASE')}/img/never-sent.png`
    await page.locator('.url-text textarea').fill(url)
    await clearFeedback(page)
    await page.locator('.url-add').click()
    await expectVisible(notification(page, '错误', '添加失败，预料之外的错误！'))
    assert.equal(await page.locator('.url-text textarea').inputValue(), url)
  })

  it('settings view: failed loads leave the fields empty and failed saves show "网络错误！"', async () => {
    failWith(502, '/api/getConf', '/api/get/config', '/api/setConf', '/api/set/config')
    await openView(page, 'setting')
    await page.waitForTimeout(500)
    assert.equal(await page.locator('.conf-api input').inputValue(), '')
    await page.locator('.conf-api input').fill('http://127.0.0.1:9/upload')
    await page.locator('.conf-uid input').fill('A'.repeat(32))
    await page.locator('.conf-token input').fill('B'.repeat(32))
    for (const button of ['.save-api', '.save-proxy']) {
      await clearFeedback(page)
      await page.locator(button).click()
      await expectVisible(toast(page, 'error', '网络错误！'))
    }
    assert.deepEqual(app.pageErrors, [])
  })
})
