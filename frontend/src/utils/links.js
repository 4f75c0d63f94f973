// Links of uploaded images in the formats the task details offer. The back end's export
// route writes the same formats for a whole task; these build one row's link in the page.

export const LINK_FORMATS = Object.freeze([
  { value: 'url', label: 'URL' },
  { value: 'markdown', label: 'Markdown' },
  { value: 'html', label: 'HTML' },
  { value: 'bbcode', label: 'BBCode' },
  { value: 'custom', label: '自定义' },
])

// Used while the user has never saved a template of their own.
export const DEFAULT_TEMPLATE = '![$name]($url)'

// Splits a file name the way std::filesystem does (stem and extension): the extension is
// what follows the last dot, and a leading dot does not start one (".png" has none).
export function splitFileName(fileName) {
  const name = String(fileName ?? '')
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return { stem: name, ext: '' }
  return { stem: name.slice(0, dot), ext: name.slice(dot + 1) }
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }
const escapeHtml = (text) => text.replace(/[&<>"]/g, (ch) => HTML_ESCAPES[ch])

// $url, $name (file name without extension) and $ext (extension without the dot) in one
// pass, so that a file name holding "$url" is not replaced again.
export function fillTemplate(template, url, fileName) {
  const { stem, ext } = splitFileName(fileName)
  const values = { url, name: stem, ext }
  return String(template ?? '').replace(/\$(url|name|ext)/g, (_, key) => values[key])
}

export function formatLink(format, { url, name }, template = DEFAULT_TEMPLATE) {
  const link = String(url ?? '')
  const { stem } = splitFileName(name)
  switch (format) {
    case 'markdown':
      return `![${stem}](${link})`
    case 'html':
      return `<img src="${escapeHtml(link)}" alt="${escapeHtml(stem)}">`
    case 'bbcode':
      return `[img]${link}[/img]`
    case 'custom':
      return fillTemplate(template, link, name)
    default:
      return link
  }
}

// The CSV export is named after the task's folder: "D:/pics/2023" gives "2023.csv".
export function exportFileName(folder, extension = 'csv') {
  const parts = String(folder ?? '')
    .split(/[\\/]+/)
    .filter(Boolean)
  // The root folder alone has no name of its own.
  return `${parts.at(-1) ?? 'task'}.${extension}`
}
