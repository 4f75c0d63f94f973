// A task without a progress entry yet counts as all zeros.
export const ZERO_PROGRESS = Object.freeze({ total: 0, complete: 0, fail: 0, percent: 0 })

export function progressOf(map, taskId) {
  return map[taskId] ?? ZERO_PROGRESS
}

// The back end reports a negative percent for a finished task.
export function percentText(progress) {
  const p = progress ?? ZERO_PROGRESS
  return p.percent < 0 ? '100%' : `${p.percent}%`
}

export function progressTip(progress) {
  const p = progress ?? ZERO_PROGRESS
  return `${p.complete}/${p.total}`
}
