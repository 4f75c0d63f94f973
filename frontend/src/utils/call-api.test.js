import { describe, it, expect, vi, beforeEach } from 'vitest'
import { callApi, byToast, byNotification } from './call-api.js'
import { toast, notifySuccess, notifyError } from './feedback.js'
import { ok, fail } from '../test-helpers.js'

vi.mock('./feedback.js')

// Records what a request showed, through a report that stands in for toasts or notifications.
function recorder() {
  const shown = []
  return { shown, report: { success: (m) => shown.push(['success', m]), error: (m) => shown.push(['error', m]) } }
}

beforeEach(() => {
  vi.clearAllMocks()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('callApi', () => {
  const WORDS = { success: '保存成功！', failed: '网络错误！' }
  const FIXED = { ...WORDS, refused: '任务优化失败！' }

  it.each([
    ['accepted', ok([1]), WORDS, true, [['success', '保存成功！']]],
    ['accepted with null data', ok(null), WORDS, true, [['success', '保存成功！']]],
    ['accepted, nothing to say', ok(''), {}, true, []],
    ['refused: the server message', fail('写入失败'), WORDS, false, [['error', '写入失败']]],
    ['refused: a fixed text', fail('写入失败'), FIXED, false, [['error', '任务优化失败！']]],
    ['refused quietly', fail('数据库错误'), { ...WORDS, quiet: true }, false, []],
    ['unanswered', new Error('Network Error'), WORDS, false, [['error', '网络错误！']]],
    ['unanswered, nothing to say', new Error('Network Error'), { success: '保存成功！' }, false, []],
  ])('%s', async (_, answer, words, accepted, expected) => {
    const { shown, report } = recorder()
    const send = () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer))
    const result = await callApi(send, { report, ...words })
    expect(result).toBe(accepted ? answer : null)
    expect(shown).toEqual(expected)
  })

  it('logs what it does not show', async () => {
    const err = new Error('Network Error')
    await callApi(() => Promise.reject(err))
    await callApi(() => Promise.resolve(fail('数据库错误')), { quiet: true })
    expect(console.error).toHaveBeenCalledWith(err)
    expect(console.log).toHaveBeenCalledWith('数据库错误')
  })

  it('resolves with null when sending throws before any request', async () => {
    const { shown, report } = recorder()
    const send = () => {
      throw new TypeError('bad parameters')
    }
    await expect(callApi(send, { report, failed: '网络错误！' })).resolves.toBeNull()
    expect(shown).toEqual([['error', '网络错误！']])
  })

  it('reports by toast unless told otherwise, and by notification when asked', async () => {
    await callApi(() => Promise.resolve(ok('')), { success: '扫描成功！' })
    await callApi(() => Promise.resolve(fail('目录不存在')), { report: byToast })
    expect(toast.mock.calls).toEqual([
      ['success', '扫描成功！'],
      ['error', '目录不存在'],
    ])
    await callApi(() => Promise.resolve(ok('')), { report: byNotification, success: '添加成功！' })
    await callApi(() => Promise.resolve(fail('数据库错误')), { report: byNotification })
    expect(notifySuccess).toHaveBeenCalledWith('添加成功！')
    expect(notifyError).toHaveBeenCalledWith('数据库错误')
    expect(toast).toHaveBeenCalledTimes(2)
  })
})
