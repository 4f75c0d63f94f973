// Shared pieces of the end-to-end tests: the browser, the page's feedback and the local API.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

export const APP_URL = 'http://localhost:11280/'
export const env = (name) => {
  const value = process.env[name]
  if (value === undefined) throw new Error(`${name} is not set: run the tests through frontend/e2e/run.sh`)
  return value
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// Opens Chromium on the interface at 1024 x 768, then the view of `menu` through the menu. Uncaught errors of the page are collected in
// `pageErrors`, so a test can require that the views ran without one. `locale` is the
// browser's language, which the page follows while [ui] language is auto.
export async function openApp(menu, { locale = 'zh-CN' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'vexilo-e2e-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.E2E_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1024, height: 768 },
    timezoneId: process.env.TZ,
    locale,
  })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: APP_URL.slice(0, -1) })
  const page = context.pages()[0] ?? (await context.newPage())
  page.setDefaultTimeout(15_000)
  const pageErrors = []
  page.on('pageerror', (err) => pageErrors.push(err))
  await page.goto(APP_URL)
  if (menu) await openView(page, menu)
  return {
    page,
    pageErrors,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

const MENU = {
  upload: ['.menu-upload', '/'],
  urlup: ['.menu-urlup', '/urlup'],
  history: ['.menu-history', '/history'],
  setting: ['.menu-setting', '/setting'],
}

// Opens a view through its menu item, as the user does.
export async function openView(page, menu) {
  const [item, path] = MENU[menu]
  await page.locator(item).click()
  await page.waitForURL((url) => url.pathname === path)
}

// Toast messages (top centre) and notifications (top right) as the views show them.
export const toast = (page, type, text) => page.locator(`.el-message--${type}`, { hasText: text })
export const notification = (page, title, text) =>
  page.locator('.el-notification', { has: page.locator('.el-notification__title', { hasText: title }) }).filter({
    has: page.locator('.el-notification__content', { hasText: text }),
  })

export async function expectVisible(locator, timeout = 5000) {
  await locator.first().waitFor({ state: 'visible', timeout })
}

// Closes every toast and notification so that the next assertion sees only its own.
export async function clearFeedback(page) {
  await page.evaluate(() => {
    document.querySelectorAll('.el-message, .el-notification').forEach((el) => el.remove())
  })
}

// Waits until no CSS transition or animation runs, so that what is measured is where things come
// to rest: a drawer still sliding in lies partly outside the window.
export async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, {
    timeout: 5000,
  })
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(env('E2E_RESULTS'), `${name}.png`) })
}

// The local API, asked directly (no Origin header) to check what the page did.
export async function api(path, init) {
  const res = await fetch(new URL(path, APP_URL), init)
  assert.equal(res.status, 200, `${path} answered HTTP ${res.status}`)
  return res.json()
}

export async function until(what, check, { timeout = 90_000, interval = 1000 } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`)
    await new Promise((r) => setTimeout(r, interval))
  }
}

// The background jobs run at seconds 0 and 30 of the clock. Steps whose outcome would change
// under a job run wait until the next run is at least `margin` seconds away.
export async function awayFromJobRun(margin = 6) {
  const left = 30 - (new Date().getSeconds() % 30)
  if (left < margin) await new Promise((r) => setTimeout(r, (left + 2) * 1000))
}
