// A stylesheet linked in the document holds back its first paint until it has loaded and its
// rules are applied, and applying the kit's 196 kB of rules took most of the time before the
// window showed anything. The link Vite writes into index.html is marked media="print": it
// still loads at once, beside the script, but applies to nothing, and src/main.js switches it
// on before mounting the app (utils/deferred-stylesheet.js). Until then index.html's own small
// style block draws the frame.
const STYLESHEET_LINK = /<link rel="stylesheet"([^>]*)>/g

export function deferStylesheet(html) {
  const links = html.match(STYLESHEET_LINK) ?? []
  if (links.length !== 1) throw new Error(`index.html should link one stylesheet, it links ${links.length}`)
  return html.replace(STYLESHEET_LINK, '<link rel="stylesheet"$1 media="print" data-deferred>')
}

export function deferredStylesheet() {
  return {
    name: 'vexilo:deferred-stylesheet',
    // The development server injects styles from the script instead.
    apply: 'build',
    transformIndexHtml: { order: 'post', handler: deferStylesheet },
  }
}
