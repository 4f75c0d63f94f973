import { describe, expect, it } from 'vitest'
import { itemKey, selectionBody, pickRange, matchCountText } from './history.js'

const items = [
  { kind: 'image', id: 3 },
  { kind: 'url', id: 3 },
  { kind: 'image', id: 1 },
]

describe('history helpers', () => {
  it('tells an image row from a URL row of the same id', () => {
    expect(new Set(items.map(itemKey)).size).toBe(3)
  })

  it('sends the chosen items in list order, or the search for every result', () => {
    const chosen = new Set(['image:1', 'image:3'])
    expect(selectionBody(false, { q: 'x' }, items, chosen)).toEqual({
      items: [
        { kind: 'image', id: 3 },
        { kind: 'image', id: 1 },
      ],
    })
    expect(selectionBody(true, { q: 'x', source: '' }, items, chosen)).toEqual({ query: { q: 'x', source: '' } })
  })

  it('picks a range in either direction', () => {
    expect(pickRange(items, 2, 0)).toEqual(items)
    expect(pickRange(items, 1, 1)).toEqual([items[1]])
  })

  it('shows a capped count with a plus', () => {
    expect(matchCountText(10000, true)).toBe('10,000+')
    expect(matchCountText(42, false)).toBe('42')
  })
})
