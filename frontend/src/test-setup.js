// Tests see the page in Chinese, today's texts, unless they switch: both catalogues are loaded
// here, so that a switch needs no chunk.
import { beforeEach } from 'vitest'
import { addCatalogue, i18n, elementLocale } from './i18n/index.js'
import * as zhCN from './i18n/zh-CN.js'
import * as en from './i18n/en.js'

addCatalogue('zh-CN', zhCN)
addCatalogue('en', en)

beforeEach(() => {
  i18n.global.locale.value = 'zh-CN'
  elementLocale.value = zhCN.elementLocale
  globalThis.localStorage?.clear?.()
})
