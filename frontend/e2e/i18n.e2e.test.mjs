// The page in English and in Chinese, as the browser's language chooses while [ui] language is
// auto: every view, the task details drawer, a refused scan, a saved setting and a quick upload,
// with no Chinese on the English page but the user's own file names, nothing cut off or pushed
// out of the 1024 x 768 window, and the switch of the language in the settings.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { openApp, openView, env, api, toast, expectVisible, clearFeedback, screenshot, settled } from './helpers.mjs'
import { writeNamedPngs } from './images.mjs'

const HAN = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/

const LANGUAGES = [
  {
    lang: 'en',
    locale: 'en-US',
    menu: ['Upload', 'URL upload', 'History', 'Settings'],
    saved: 'Saved!',
    // The server's refusal of a folder that does not exist, in English.
    refusedScan: /folder/i,
    emptyTable: 'No Data',
  },
  {
    lang: 'zh-CN',
    locale: 'zh-CN',
    menu: ['图片上传', 'URL上传', '上传历史', '系统设置'],
    saved: '保存成功！',
    refusedScan: /^文件夹不存在！$/,
    emptyTable: '暂无数据',
  },
]

// The user's own names (files, folders, their links), which stay as they are in any language,
// and the language option that names Chinese in Chinese, so a reader of Chinese finds it.
const USERS_OWN = [
  '.quick-name',
  '.quick-url',
  '.task-path',
  '.details-path',
  '.details-name-cell',
  '.details-url',
  '.history-name',
  '.history-origin',
  '.history-reason',
  '.language-zh-CN',
]

// Texts on screen that hold Chinese, outside the user's own names: visible text and placeholders.
function chineseOnScreen(page) {
  return page.evaluate(
    ([pattern, skipped]) => {
      const han = new RegExp(pattern)
      const found = []
      const shown = (el) => el.checkVisibility?.() ?? el.offsetParent !== null
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const el = node.parentElement
        if (!han.test(node.textContent) || !el || !shown(el) || el.closest(skipped)) continue
        if (el.closest('script, style, noscript')) continue
        found.push(node.textContent.trim())
      }
      for (const input of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
        if (han.test(input.placeholder) && shown(input) && !input.closest(skipped)) found.push(input.placeholder)
      }
      return found
    },
    [HAN.source, USERS_OWN.join(', ')],
  )
}

// Words that do not fit: a button, tag, label or title whose text is wider than its box (cut off
// or spilling over), or a control that lies partly outside the window.
function crampedTexts(page) {
  return page.evaluate(() => {
    const SELECTOR = [
      'button',
      '.el-tag',
      '.el-radio__label',
      '.el-radio-button__inner',
      '.el-form-item__label',
      '.settings-card__title',
      '.el-menu-item span',
      '.el-tabs__item',
      '.el-table th .cell',
      '.el-switch__label',
      '.el-drawer__title',
      '.history-count',
      '.quick-drop-text',
      '.quick-batch-title',
      '.compress-mode',
    ].join(', ')
    const found = []
    // A table cell that ends in an ellipsis on purpose (with the whole text in a tooltip) is not cramped.
    for (const cell of document.querySelectorAll('.el-table td .cell:not(.el-tooltip)')) {
      if (cell.checkVisibility() && cell.scrollWidth > cell.clientWidth + 1) {
        found.push(`table cell "${cell.textContent.trim().slice(0, 40)}": ${cell.scrollWidth} px in ${cell.clientWidth} px`)
      }
    }
    // Buttons of a group side by side, not broken over lines.
    for (const group of document.querySelectorAll('.el-button-group')) {
      const tops = new Set([...group.querySelectorAll('button')].map((b) => Math.round(b.getBoundingClientRect().top)))
      if (group.checkVisibility() && tops.size > 1) found.push(`button group "${group.textContent.trim()}" broken over lines`)
    }
    // A placeholder wider than its empty field is cut off.
    const measure = document.createElement('canvas').getContext('2d')
    for (const input of document.querySelectorAll('input[placeholder]')) {
      if (!input.checkVisibility() || input.value !== '' || !input.placeholder) continue
      const style = getComputedStyle(input)
      measure.font = `${style.fontSize} ${style.fontFamily}`
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
      const width = measure.measureText(input.placeholder).width
      if (width > room + 1) found.push(`placeholder "${input.placeholder}": ${Math.round(width)} px in ${room} px`)
    }
    for (const el of document.querySelectorAll(SELECTOR)) {
      if (!(el.checkVisibility?.() ?? el.offsetParent !== null)) continue
      const box = el.getBoundingClientRect()
      if (box.width === 0 || box.height === 0) continue
      const name = `${el.className || el.tagName} "${el.textContent.trim().slice(0, 40)}"`
      if (el.scrollWidth > el.clientWidth + 1) found.push(`${name}: text ${el.scrollWidth} px in ${el.clientWidth} px`)
      // A column's heading, a button or a tag broken over two lines has no room either.
      if (el.matches('th .cell, button, .el-tag, .el-tabs__item, .el-menu-item span')) {
        // The tops of the text's line boxes, a few pixels apart at most on one line.
        const tops = []
        const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
        for (let node = texts.nextNode(); node; node = texts.nextNode()) {
          const range = document.createRange()
          range.selectNodeContents(node)
          for (const r of range.getClientRects()) if (r.width > 0) tops.push(r.top)
        }
        if (tops.length > 0 && Math.max(...tops) - Math.min(...tops) > 6) found.push(`${name}: broken over lines`)
      }
      // Inside a table that scrolls sideways a cell may lie beyond the window on purpose.
      const scrolled = el.closest('.el-table__body-wrapper, .el-table__header-wrapper, .el-scrollbar__wrap')
      if (!scrolled && (box.right > window.innerWidth + 1 || box.left < -1)) {
        found.push(`${name}: ${Math.round(box.left)}-${Math.round(box.right)} px, outside the window`)
      }
    }
    return found
  })
}

async function checkScreen(page, lang, what) {
  if (lang === 'en') assert.deepEqual(await chineseOnScreen(page), [], `Chinese on the English ${what}`)
  assert.deepEqual(await crampedTexts(page), [], `texts that do not fit on the ${what}`)
}

const pictures = () => env('E2E_PICTURES')

for (const L of LANGUAGES) {
  describe(`the page with the browser in ${L.locale}`, () => {
    let app, page
    const CHOSEN = join(env('E2E_WORK'), `i18n-chosen-${L.lang}`)

    before(async () => {
      // The user's file names stay as they are: a Chinese one shows in the English page too.
      writeNamedPngs(CHOSEN, ['假期 photo.png'], L.lang === 'en' ? 91 : 92)
      await api('/api/setConf?prefix=ui', { method: 'POST', body: new URLSearchParams({ language: 'auto' }) })
      app = await openApp(undefined, { locale: L.locale })
      page = app.page
      await expectVisible(page.locator('.upload-view'))
    })
    after(async () => {
      await fetch(new URL('/api/setConf?prefix=ui', 'http://localhost:11280'), {
        method: 'POST',
        body: new URLSearchParams({ language: 'auto' }),
      }).catch(() => {})
      await app?.close()
    })

    it('shows each view in the language, the kit included, and fits it in the window', async () => {
      assert.equal(await page.evaluate(() => document.documentElement.lang), L.lang)
      assert.deepEqual((await page.locator('.left-menu li span').allInnerTexts()).map((t) => t.trim()), L.menu)

      await expectVisible(page.locator('.task-table'))
      await checkScreen(page, L.lang, 'upload view')
      await screenshot(page, `i18n-${L.lang}-upload`)

      // The task details drawer, of the first task listed.
      const details = page.locator('.task-details').first()
      if ((await details.count()) > 0) {
        await details.click()
        await expectVisible(page.locator('.task-details-drawer .details-table'))
        await page.locator('.task-details-drawer .el-loading-mask').waitFor({ state: 'hidden' }).catch(() => {})
        await settled(page)
        await checkScreen(page, L.lang, 'task details drawer')
        await screenshot(page, `i18n-${L.lang}-task-details`)
        await page.keyboard.press('Escape')
        await page.locator('.task-details-drawer').waitFor({ state: 'hidden' })
      }

      await openView(page, 'urlup')
      await expectVisible(page.locator('.url-text'))
      await checkScreen(page, L.lang, 'URL upload view')
      await screenshot(page, `i18n-${L.lang}-urlup`)
      await page.locator('.urlup-view .el-tabs__item').nth(1).click()
      await expectVisible(page.locator('.url-table'))
      await checkScreen(page, L.lang, 'URL task list')
      await screenshot(page, `i18n-${L.lang}-urlup-list`)

      await openView(page, 'history')
      await expectVisible(page.locator('.history-toolbar'))
      await page.locator('.history-viewport .el-loading-mask').waitFor({ state: 'hidden' }).catch(() => {})
      await checkScreen(page, L.lang, 'history view')
      await screenshot(page, `i18n-${L.lang}-history`)
      // The date picker's own texts (months, weekdays, its buttons) come from the kit's locale.
      await page.locator('.history-dates').click()
      await expectVisible(page.locator('.el-date-range-picker'))
      await settled(page)
      await checkScreen(page, L.lang, 'date picker')
      await screenshot(page, `i18n-${L.lang}-history-dates`)
      await page.keyboard.press('Escape')

      await openView(page, 'setting')
      await expectVisible(page.locator('.save-language'))
      await checkScreen(page, L.lang, 'settings view')
      await screenshot(page, `i18n-${L.lang}-setting`)
      await page.locator('.save-language').scrollIntoViewIfNeeded()
      await checkScreen(page, L.lang, 'settings view, scrolled')
      await screenshot(page, `i18n-${L.lang}-setting-language`)
      assert.deepEqual(app.pageErrors, [])
    })

    it('shows the refusal of a scan as the server writes it, in the language', async () => {
      await openView(page, 'upload')
      await clearFeedback(page)
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/scan')
      await page.locator('.scan-path input').fill(join(pictures(), 'no-such-folder'))
      await page.locator('.scan-button').click()
      const response = await answered
      assert.equal(response.request().headers()['accept-language'], L.lang)
      const answer = await response.json()
      assert.notEqual(answer.code, 200)
      // The page adds nothing around the server's message.
      await expectVisible(toast(page, 'error', answer.msg))
      const shown = (await page.locator('.el-message--error').first().innerText()).trim()
      assert.equal(shown, answer.msg)
      assert.match(shown, L.refusedScan)
      await checkScreen(page, L.lang, 'upload view with a refusal')
    })

    it('uploads a chosen image at once, its name as it is', async () => {
      await clearFeedback(page)
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/upload')
      await page.locator('.quick-picker').setInputFiles(join(CHOSEN, '假期 photo.png'))
      const response = await answered
      assert.equal(response.request().headers()['accept-language'], L.lang)
      const answer = await response.json()
      assert.equal(answer.code, 200, answer.msg)
      const batch = page.locator('.quick-batch').first()
      await expectVisible(batch.locator('.quick-url'))
      // The name as the server gives it back (the host may number a name it has seen).
      const name = (await batch.locator('.quick-name').innerText()).trim()
      assert.equal(name, answer.data[0].name)
      assert.match(name, /^假期 photo/)
      assert.match(await batch.locator('.quick-batch-title').innerText(), L.lang === 'en' ? /· 1 image$/ : /· 1 张$/)
      await checkScreen(page, L.lang, 'quick upload list')
      await screenshot(page, `i18n-${L.lang}-quick-upload`)
    })

    it('saves a setting and says so in the language', async () => {
      await openView(page, 'setting')
      await clearFeedback(page)
      await page.locator('.save-speed').click()
      await expectVisible(toast(page, 'success', L.saved))
    })

    it('switches the language from the settings at once, and keeps it after a restart of the page', async () => {
      const other = L.lang === 'en' ? LANGUAGES[1] : LANGUAGES[0]
      await openView(page, 'setting')
      await clearFeedback(page)
      await page.locator(`.language-${other.lang}`).click()
      await page.locator('.save-language').click()
      await expectVisible(toast(page, 'success', other.saved))
      assert.deepEqual((await page.locator('.left-menu li span').allInnerTexts()).map((t) => t.trim()), other.menu)
      assert.equal(await page.evaluate(() => document.documentElement.lang), other.lang)
      assert.equal((await api('/api/getConf?prefix=ui')).data.language, other.lang)
      await checkScreen(page, other.lang, 'settings view after the switch')

      // A new start shows the chosen language, the frame before the app included.
      await page.route('**/assets/*.js', (route) => route.abort())
      await page.reload()
      assert.deepEqual((await page.locator('.left-menu li span').allInnerTexts()).map((t) => t.trim()), other.menu)
      await page.unroute('**/assets/*.js')
      await page.reload()
      await expectVisible(page.locator('.save-language'))
      assert.deepEqual((await page.locator('.left-menu li span').allInnerTexts()).map((t) => t.trim()), other.menu)

      // Back to the browser's language.
      await page.locator('.language-auto').click()
      await page.locator('.save-language').click()
      await expectVisible(toast(page, 'success', L.saved))
      assert.deepEqual((await page.locator('.left-menu li span').allInnerTexts()).map((t) => t.trim()), L.menu)
      assert.equal((await api('/api/getConf?prefix=ui')).data.language, 'auto')
    })
  })
}
