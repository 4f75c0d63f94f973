const pad2 = (n) => String(n).padStart(2, '0')

// Shared format (URL upload view): 2023-07-05 09:03:07, local time.
export function timestampToTime(seconds) {
  const d = new Date(seconds * 1000)
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  )
}

// The upload view's own format: only the month is padded, 2023-07-5 9:3:7.
export function taskTime(seconds) {
  const d = new Date(seconds * 1000)
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${d.getDate()} ` +
    `${d.getHours()}:${d.getMinutes()}:${d.getSeconds()}`
  )
}
