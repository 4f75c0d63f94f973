import { isSuccess } from '../api/client.js'
import { toast, notifySuccess, notifyError } from './feedback.js'

// The two ways a view reports an outcome: toasts (upload and setting views) or
// notifications (URL upload view).
export const byToast = {
  success: (message) => toast('success', message),
  error: (message) => toast('error', message),
}

export const byNotification = {
  success: (message) => notifySuccess(message),
  error: (message) => notifyError(message),
}

// Sends one request with `send` (a function returning the API client's promise) and
// reports the outcome through `report`:
//   success  shown when the server accepts; without it nothing is shown
//   refused  shown when the server refuses; without it the server's own msg is shown
//   quiet    a refusal is only logged, for loads the user did not ask for
//   failed   shown when no answer comes; without it the failure is only logged
// Resolves with the envelope when the server accepts (so `data` and `count` can be
// read even when `data` is null), with null otherwise. A failed request never
// rejects, so the caller needs no catch of its own.
export async function callApi(send, { report = byToast, success, refused, quiet = false, failed } = {}) {
  let answer
  try {
    answer = await send()
  } catch (err) {
    console.error(err)
    if (failed) report.error(failed)
    return null
  }
  if (isSuccess(answer)) {
    if (success) report.success(success)
    return answer
  }
  if (quiet) console.log(answer.msg)
  else report.error(refused ?? answer.msg)
  return null
}
