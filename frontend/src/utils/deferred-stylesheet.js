// Switches on the stylesheet that index.html links with media="print"
// (build-tools/deferred-stylesheet.js) once it has loaded, and resolves then; at once where
// there is none (development server, tests). A stylesheet that fails to load is switched on
// all the same, so the app still starts.
export function applyDeferredStylesheet(doc = document) {
  const link = doc.querySelector('link[rel="stylesheet"][data-deferred]')
  if (!link) return Promise.resolve()
  return new Promise((resolve) => {
    const apply = () => {
      link.media = 'all'
      resolve()
    }
    if (link.sheet) {
      apply()
      return
    }
    link.addEventListener('load', apply, { once: true })
    link.addEventListener('error', apply, { once: true })
  })
}
