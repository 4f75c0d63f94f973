// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { timestampToTime, taskTime } from './time.js'

// vite.config.js sets TZ=Europe/Berlin for the tests.
describe.each([
  // seconds, timestampToTime, taskTime
  [1688540587, '2023-07-05 09:03:07', '2023-07-5 9:3:7'], // summer time
  [1704063599, '2023-12-31 23:59:59', '2023-12-31 23:59:59'],
  [1704063600, '2024-01-01 00:00:00', '2024-01-1 0:0:0'], // winter time
])('%i', (seconds, shared, task) => {
  it('timestampToTime pads every field', () => {
    expect(timestampToTime(seconds)).toBe(shared)
  })
  it('taskTime pads only the month', () => {
    expect(taskTime(seconds)).toBe(task)
  })
})
