import { fileURLToPath } from 'node:url'

// Parts of the libraries that the page never reaches but that the bundler keeps, because
// they are imported unconditionally by a part that it does reach. Each is swapped for a
// small stand-in under stubs/ that fails loudly if it is reached after all, so that using
// one of these options later shows up at once in the tests and in the console rather than
// as something silently missing. Together they are about 90 kB of the script.
export const REPLACED = [
  {
    // el-pagination always imports its page-size picker (and with it el-select), but
    // our pagers use the layout "prev, pager, next" only.
    module: 'element-plus/es/components/pagination/src/components/sizes2.mjs',
    stub: 'pagination-sizes.js',
  },
  {
    // el-form-item builds a validator only for items with rules; our forms have none,
    // their checks live in utils/validators.js.
    module: 'async-validator/dist-web/index.js',
    stub: 'async-validator.js',
  },
  {
    // el-table's header draws a filter panel (with checkbox groups) only for columns with
    // the prop `filters`.
    module: 'element-plus/es/components/table/src/filter-panel.mjs',
    stub: 'table-filter-panel.js',
  },
  {
    // el-notification draws a progress bar only when given the option `progress`.
    module: 'element-plus/es/components/progress/index.mjs',
    stub: 'progress.js',
  },
  {
    // el-message shows a repeat counter only when given the option `grouping`.
    module: 'element-plus/es/components/badge/index.mjs',
    stub: 'badge.js',
  },
  {
    // el-button derives its colours with @ctrl/tinycolor only for the prop `color`.
    module: 'element-plus/es/components/button/src/button-custom.mjs',
    stub: 'button-custom.js',
  },
  {
    // el-menu needs only the hover colour of its background, which the stand-in derives
    // as the kit does, so @ctrl/tinycolor can stay out altogether.
    module: 'element-plus/es/components/menu/src/use-menu-color.mjs',
    stub: 'menu-color.js',
  },
  {
    // The kit's texts fall back to English where no locale is provided; App.vue provides
    // zh-cn around every view, and the message and notification services show no kit text.
    module: 'element-plus/es/locale/lang/en.mjs',
    stub: 'locale-fallback.js',
  },
  {
    // axios offers a fetch-based adapter beside XMLHttpRequest; the API client picks
    // 'xhr' explicitly, so the other never runs.
    module: 'axios/lib/adapters/fetch.js',
    stub: 'axios-fetch.js',
  },
]

const stubPath = (name) => fileURLToPath(new URL(`./stubs/${name}`, import.meta.url))

// What an import of one of these modules can look like: its file name (relative imports
// inside a package), or the bare package name. A cheap test before asking the resolver
// where the import really leads.
const tail = (path) => path.split('/').pop()
const packageOf = (path) => path.split('/').slice(0, path.startsWith('@') ? 2 : 1).join('/')

export function unusedParts(replaced = REPLACED) {
  const byImport = new Map()
  for (const part of replaced) {
    const entry = { ...part, path: stubPath(part.stub) }
    for (const key of [tail(part.module), packageOf(part.module)]) {
      byImport.set(key, [...(byImport.get(key) ?? []), entry])
    }
  }
  return {
    name: 'vexilo:unused-parts',
    enforce: 'pre',
    async resolveId(source, importer, options) {
      if (!importer) return null
      const candidates = byImport.get(tail(source))
      if (!candidates) return null
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true })
      if (!resolved) return null
      const id = resolved.id.split('?')[0]
      const hit = candidates.find((part) => id.endsWith(`/node_modules/${part.module}`))
      return hit ? hit.path : null
    },
  }
}
