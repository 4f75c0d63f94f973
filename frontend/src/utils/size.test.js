// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { formatSize, formatDimensions } from './size.js'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1 MB'],
    [1.2 * 1024 * 1024, '1.2 MB'],
    [10 * 1024 * 1024 + 1, '10 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
    [-1, '-'],
    [undefined, '-'],
  ])('%s bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatDimensions', () => {
  it.each([
    [1920, 1080, '1920×1080'],
    [0, 0, '-'],
    [1920, 0, '-'],
  ])('%i x %i -> %s', (w, h, text) => {
    expect(formatDimensions(w, h)).toBe(text)
  })
})
