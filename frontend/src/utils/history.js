// The history view's pure parts: item keys, the body of an action, shift-click ranges and the
// number of matches as shown.

// An item's key: its kind and id ("image:12"), unique across both tables.
export const itemKey = (item) => `${item.kind}:${item.id}`

// What an action on the selection sends: every match of the search, or the chosen items in
// the order they are listed.
export function selectionBody(allResults, query, items, selectedKeys) {
  if (allResults) return { query }
  const chosen = items.filter((item) => selectedKeys.has(itemKey(item)))
  return { items: chosen.map((item) => ({ kind: item.kind, id: item.id })) }
}

// The items from one index to the other, both included, in either direction.
export function pickRange(items, from, to) {
  const [low, high] = from <= to ? [from, to] : [to, from]
  return items.slice(low, high + 1)
}

// "1,234", or "10,000+" once the server stopped counting.
export function matchCountText(total, capped) {
  const text = Number(total).toLocaleString('en-US')
  return capped ? `${text}+` : text
}
