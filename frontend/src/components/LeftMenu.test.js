import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import LeftMenu from './LeftMenu.vue'
import { createAppRouter } from '../router/index.js'
import { fakeApi, mountWith } from '../test-helpers.js'

let wrapper
afterEach(() => wrapper?.unmount())

async function mountAt(path) {
  const router = createAppRouter(createMemoryHistory())
  router.push(path)
  await router.isReady()
  wrapper = mountWith(LeftMenu, fakeApi(), { plugins: [router] })
  await flushPromises()
  return router
}

const active = () => wrapper.findAll('.el-menu-item.is-active').map((i) => i.text())

describe('LeftMenu', () => {
  it.each([
    ['/', '图片上传'],
    ['/urlup', 'URL上传'],
    ['/setting', '系统设置'],
  ])('highlights the item of %s when the app is opened there', async (path, text) => {
    await mountAt(path)
    expect(active()).toEqual([text])
  })

  it('follows a route change that did not come from the menu', async () => {
    const router = await mountAt('/setting')
    await router.push('/urlup')
    await flushPromises()
    expect(active()).toEqual(['URL上传'])
    router.back()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/setting')
    expect(active()).toEqual(['系统设置'])
  })
})
