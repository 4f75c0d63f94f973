import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { deferredStylesheet } from './build-tools/deferred-stylesheet.js'

// The time-format tests expect local times of one fixed zone (summer time included).
if (process.env.VITEST) process.env.TZ = 'Europe/Berlin'

export default defineConfig({
  plugins: [
    vue(),
    // Each <el-*> tag and v-loading in a template is compiled into an import of that one
    // component (or directive) and of its stylesheet, so the bundle holds only the parts of
    // the kit the views use. Tests run through the same plugin, so they see what ships.
    // The app's own components are imported by hand (no directory scan) and no type file is written.
    Components({
      resolvers: [ElementPlusResolver({ importStyle: 'css' })],
      dirs: [],
      dts: false,
    }),
    deferredStylesheet(),
  ],
  define: {
    // Every component here, the kit's included, is written with setup(); without the
    // options API's support Vue is a few kB lighter.
    __VUE_OPTIONS_API__: 'false',
  },
  base: '/',
  build: {
    // The desktop shell embeds exactly one script, one stylesheet and the font.
    cssCodeSplit: false,
    // One script loads nothing else, so the polyfill for preloading modules has no work.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
    // Only the kit's parts in use are bundled, and npm run size holds the script to 600 kB; a
    // bigger one means something pulls in much more than that.
    chunkSizeWarningLimit: 650,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
    // The kit's per-component style modules import .css files, which only Vite can load.
    server: { deps: { inline: ['element-plus'] } },
  },
})
