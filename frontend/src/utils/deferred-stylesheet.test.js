import { describe, it, expect } from 'vitest'
import { applyDeferredStylesheet } from './deferred-stylesheet.js'
import { deferStylesheet } from '../../build-tools/deferred-stylesheet.js'

const LINK = '<link rel="stylesheet" crossorigin href="/assets/style-1.css">'

describe('the deferred stylesheet', () => {
  it('marks the one stylesheet link of the built document', () => {
    const html = `<head><script type="module" src="/assets/index-1.js"></script>${LINK}</head>`
    expect(deferStylesheet(html)).toBe(
      '<head><script type="module" src="/assets/index-1.js"></script>' +
        '<link rel="stylesheet" crossorigin href="/assets/style-1.css" media="print" data-deferred></head>',
    )
  })

  it.each([
    ['no', '<head></head>'],
    ['two', `<head>${LINK}${LINK}</head>`],
  ])('refuses a document with %s stylesheet links', (_, html) => {
    expect(() => deferStylesheet(html)).toThrow('index.html should link one stylesheet')
  })

  function documentWith(html) {
    const doc = document.implementation.createHTMLDocument()
    doc.head.innerHTML = html
    return doc
  }

  it.each(['load', 'error'])('switches the stylesheet on once it has loaded, also on %s', async (event) => {
    const doc = documentWith('<link rel="stylesheet" href="/assets/style-1.css" media="print" data-deferred>')
    const link = doc.querySelector('link')
    let applied = false
    const done = applyDeferredStylesheet(doc).then(() => (applied = true))
    await Promise.resolve()
    expect(applied).toBe(false)
    expect(link.media).toBe('print')
    link.dispatchEvent(new Event(event))
    await done
    expect(link.media).toBe('all')
  })

  it('resolves at once without a deferred stylesheet', async () => {
    await expect(applyDeferredStylesheet(documentWith('<link rel="stylesheet" href="/a.css">'))).resolves.toBeUndefined()
  })
})
