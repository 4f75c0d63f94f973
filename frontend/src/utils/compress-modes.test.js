import { describe, it, expect } from 'vitest'
import { compressModeOf, compressModeChosen } from './compress-modes.js'

describe('compress modes', () => {
  it.each([
    [undefined, 'replace', false],
    [null, 'replace', false],
    ['', 'replace', false],
    ['replace', 'replace', true],
    ['Copy', 'copy', true],
    ['off', 'off', true],
    // The uploader leaves the photos alone when the value names no mode.
    ['none', 'off', true],
  ])('reads %j as %s (chosen: %s)', (saved, mode, chosen) => {
    expect(compressModeOf(saved)).toBe(mode)
    expect(compressModeChosen(saved)).toBe(chosen)
  })
})
