// The object URL must outlive the click: the browser reads it after the handler has returned.
const KEEP_OBJECT_URL_MS = 60_000

// Hands `text` to the browser as a file download named `fileName`.
export function saveTextFile(text, fileName, type = 'text/plain;charset=utf-8') {
  const href = URL.createObjectURL(new Blob([text], { type }))
  const link = document.createElement('a')
  link.href = href
  link.download = fileName
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
  setTimeout(() => URL.revokeObjectURL(href), KEEP_OBJECT_URL_MS)
}
