const UNITS = ['KB', 'MB', 'GB', 'TB']

// Bytes for people: 512 B, 1.5 KB, 1.2 MB (steps of 1024, one decimal, a trailing ".0" dropped).
export function formatSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n < 0) return '-'
  if (n < 1024) return `${Math.round(n)} B`
  let value = n
  let unit = -1
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  // 1023.96 KB rounds to "1024.0": shown as the next unit instead.
  if (Number(value.toFixed(1)) >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return `${value.toFixed(1).replace(/\.0$/, '')} ${UNITS[unit]}`
}

// "1920×1080", or "-" while the size of the image is not known (stored as 0).
export function formatDimensions(width, height) {
  return width > 0 && height > 0 ? `${width}×${height}` : '-'
}
