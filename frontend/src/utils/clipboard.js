import { toast } from './feedback.js'
import { t } from '../i18n/index.js'

// Says "copied" (`success`, by default the catalogue's) only once the clipboard has taken the
// text; without a clipboard (a page not served from a secure origin) the copy fails the same way. `quiet` keeps a
// refusal off the screen, for copies the user did not ask for.
export async function copyText(text, { success = t('common.copied'), quiet = false } = {}) {
  try {
    await navigator.clipboard.writeText(text)
    toast('success', success)
    return true
  } catch (err) {
    console.error(err)
    if (!quiet) toast('error', t('common.copyFailed'))
    return false
  }
}

// Copies a text that a request still has to bring (`fetchText` resolves with it, or with
// null when the request failed and has said so itself). WebKit lets a page write to the
// clipboard only while it handles the user's click, which the request outlasts; a
// ClipboardItem handed a promise of the text takes the write inside the click. Where there
// is no ClipboardItem the text is written once it has come. `success` and `quiet` as for copyText.
export async function copyFetched(fetchText, { success = t('common.copied'), quiet = false } = {}) {
  const pending = Promise.resolve().then(fetchText)
  if (typeof ClipboardItem !== 'function' || typeof navigator.clipboard?.write !== 'function') {
    const text = await pending
    return text == null ? false : copyText(text, { success, quiet })
  }
  const blob = pending.then((text) => {
    if (text == null) throw new Error('nothing to copy')
    return new Blob([text], { type: 'text/plain' })
  })
  try {
    await navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })])
    toast('success', success)
    return true
  } catch (err) {
    // A failed request has been reported already.
    if ((await pending) == null) return false
    console.error(err)
    if (!quiet) toast('error', t('common.copyFailed'))
    return false
  }
}

// Starts copying a text that is not known yet, while the user's paste or drop is still being
// handled: the engine lets the page write to the clipboard only then, and the text (the links
// of an upload) comes much later. Returns the function that hands the text over; null copies
// nothing. A refusal is quiet, since the user did not press a copy button.
export function copyWhenReady({ success = t('common.copied') } = {}) {
  let deliver
  const text = new Promise((resolve) => (deliver = resolve))
  copyFetched(() => text, { success, quiet: true })
  return deliver
}
