// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { DEFAULT_TEMPLATE, formatLink, fillTemplate, splitFileName, exportFileName } from './links.js'

const URL = 'https://img.example.com/i/2024/01/a.jpg'

describe('formatLink', () => {
  it.each([
    ['url', { url: URL, name: 'a.jpg' }, URL],
    ['markdown', { url: URL, name: 'a.jpg' }, `![a](${URL})`],
    ['markdown', { url: URL, name: 'archive.tar.gz' }, `![archive.tar](${URL})`],
    ['markdown', { url: URL, name: '.png' }, `![.png](${URL})`],
    ['html', { url: URL, name: 'a.jpg' }, `<img src="${URL}" alt="a">`],
    [
      'html',
      { url: 'https://img/x.png?a=1&b="2"', name: 'Tom & "Jerry" <1>.png' },
      '<img src="https://img/x.png?a=1&amp;b=&quot;2&quot;" alt="Tom &amp; &quot;Jerry&quot; &lt;1&gt;">',
    ],
    ['html', { url: URL, name: '&amp;.jpg' }, `<img src="${URL}" alt="&amp;amp;">`],
    ['bbcode', { url: URL, name: 'a.jpg' }, `[img]${URL}[/img]`],
    ['custom', { url: URL, name: 'a.jpg' }, `![a](${URL})`],
    ['unknown', { url: URL, name: 'a.jpg' }, URL],
  ])('%s of %o', (format, row, link) => {
    expect(formatLink(format, row)).toBe(link)
  })

  it('fills a custom template, every placeholder as often as it occurs', () => {
    expect(formatLink('custom', { url: URL, name: '猫咪 1.webp' }, '$name.$ext <$url> $name')).toBe(
      `猫咪 1.webp <${URL}> 猫咪 1`,
    )
    expect(formatLink('custom', { url: URL, name: 'a.jpg' }, 'no placeholders')).toBe('no placeholders')
  })
})

describe('fillTemplate', () => {
  it('replaces in one pass, so values holding a placeholder stay as they are', () => {
    expect(fillTemplate('[$name]($url)', 'https://img/$name.png', '$url.png')).toBe('[$url](https://img/$name.png)')
  })

  it('leaves a dollar sign that starts no placeholder, and $& in values, alone', () => {
    expect(fillTemplate('$5 $URL $urls', 'u$&', 'n.png')).toBe('$5 $URL u$&s')
  })

  it('gives the default template for markdown links', () => {
    expect(fillTemplate(DEFAULT_TEMPLATE, URL, 'a.jpg')).toBe(formatLink('markdown', { url: URL, name: 'a.jpg' }))
  })
})

describe('splitFileName', () => {
  it.each([
    ['a.jpg', 'a', 'jpg'],
    ['a.b.PNG', 'a.b', 'PNG'],
    ['noext', 'noext', ''],
    ['.hidden', '.hidden', ''],
    ['trailing.', 'trailing', ''],
    ['', '', ''],
  ])('%j', (name, stem, ext) => {
    expect(splitFileName(name)).toEqual({ stem, ext })
  })
})

describe('exportFileName', () => {
  it.each([
    ['/home/ann/Pictures/2024 holiday', '2024 holiday.csv'],
    ['/home/ann/Pictures/holiday/', 'holiday.csv'],
    ['D:\\pics\\cats', 'cats.csv'],
    ['/', 'task.csv'],
    ['', 'task.csv'],
  ])('%j', (folder, name) => {
    expect(exportFileName(folder)).toBe(name)
  })
})
