import { describe, it, expect } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { parseSync } from 'vite'
import { TinyColor } from '@ctrl/tinycolor'
import { REPLACED } from './unused-parts.js'
import { menuHoverColor } from './stubs/menu-color.js'

const here = (path) => fileURLToPath(new URL(path, import.meta.url))

function exportNames(path) {
  const { module } = parseSync(path, readFileSync(path, 'utf8'))
  return module.staticExports
    .flatMap((e) => e.entries.map((entry) => entry.exportName.name ?? 'default'))
    .sort()
}

describe('parts left out of the bundle', () => {
  // A library update that moves or reshapes one of these modules would otherwise let the
  // stand-in silently stop applying, or break the modules that import it.
  it.each(REPLACED.map((part) => [part.module, part.stub]))('%s still exists and %s exports what it does', (module, stub) => {
    expect(exportNames(here(`./stubs/${stub}`))).toEqual(expect.arrayContaining(exportNames(here(`../node_modules/${module}`))))
  })

  it.each(['#545c64', '#fff', '#000', '#FFD04B', '#123456', '#abc', '#808080', '#7f7f7f', '#0a0b0c'])(
    'derives the hover colour of menu background %s as the kit does',
    (background) => {
      expect(menuHoverColor(background)).toBe(new TinyColor(background).shade(20).toString())
    },
  )

  it.each(['rgb(1, 2, 3)', 'red', '#12345', ''])('refuses the menu background %j', (background) => {
    expect(() => menuHoverColor(background)).toThrow('is not a hex colour')
  })
})
