import { toast } from './feedback.js'

// Says "copied" only once the clipboard has taken the text; without a clipboard
// (a page not served from a secure origin) the copy fails the same way.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text)
    toast('success', '内容已复制！')
    return true
  } catch (err) {
    console.error(err)
    toast('error', '复制失败！')
    return false
  }
}

// Copies a text that a request still has to bring (`fetchText` resolves with it, or with
// null when the request failed and has said so itself). WebKit lets a page write to the
// clipboard only while it handles the user's click, which the request outlasts; a
// ClipboardItem handed a promise of the text takes the write inside the click. Where there
// is no ClipboardItem the text is written once it has come.
export async function copyFetched(fetchText) {
  const pending = Promise.resolve().then(fetchText)
  if (typeof ClipboardItem !== 'function' || typeof navigator.clipboard?.write !== 'function') {
    const text = await pending
    return text == null ? false : copyText(text)
  }
  const blob = pending.then((text) => {
    if (text == null) throw new Error('nothing to copy')
    return new Blob([text], { type: 'text/plain' })
  })
  try {
    await navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })])
    toast('success', '内容已复制！')
    return true
  } catch (err) {
    // A failed request has been reported already.
    if ((await pending) == null) return false
    console.error(err)
    toast('error', '复制失败！')
    return false
  }
}
