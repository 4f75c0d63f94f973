import { describe, it, expect } from 'vitest'
import { routes } from './index.js'
import pageRoutes from './page-routes.json'

// The window and the API server answer index.html at the paths of page-routes.json alone:
// a route missing there loads the view by a click but answers "Not Found" on a reload.
describe('router', () => {
  it('has exactly the routes of the list the window and the server read', () => {
    expect(routes.map((route) => route.path).sort()).toEqual([...pageRoutes].sort())
  })
})
