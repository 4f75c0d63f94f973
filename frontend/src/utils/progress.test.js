// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { percentText, progressTip, progressOf } from './progress.js'

describe('percentText', () => {
  it.each([
    [{ total: 4, complete: 1, fail: 0, percent: 25 }, '25%'],
    [{ total: 4, complete: 4, fail: 0, percent: 100 }, '100%'],
    [{ total: 0, complete: 0, fail: 0, percent: 0 }, '0%'],
    [{ total: 4, complete: 4, fail: 0, percent: -1 }, '100%'],
    [{ total: 4, complete: 4, fail: 0, percent: -37 }, '100%'],
    [undefined, '0%'],
  ])('%o -> %s', (progress, text) => {
    expect(percentText(progress)).toBe(text)
  })
})

describe('progressTip', () => {
  it('shows complete/total', () => {
    expect(progressTip({ total: 9, complete: 3, fail: 1, percent: 33 })).toBe('3/9')
  })
  it('shows 0/0 for a task without progress', () => {
    expect(progressTip(progressOf({}, 7))).toBe('0/0')
    expect(percentText(progressOf({}, 7))).toBe('0%')
  })
})
