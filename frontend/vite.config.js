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
    // The page uses vue-i18n's Composition API alone; its legacy API and devtools hooks stay out.
    __VUE_I18N_FULL_INSTALL__: 'false',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  base: '/',
  build: {
    // The desktop shell embeds every file of dist/. The script is split: the main one holds
    // what the first view needs, while the history view (with its date picker) and each
    // language's catalogue are chunks of their own, loaded when first wanted. All styles stay
    // in one stylesheet, which index.html loads before the app mounts.
    cssCodeSplit: false,
    // The engines that show the page (WebKitGTK, Chromium) preload modules themselves.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // Only the kit's parts in use are bundled, and npm run size holds each script to 600 kB; a
    // bigger one means something pulls in much more than that.
    chunkSizeWarningLimit: 650,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
    setupFiles: ['src/test-setup.js'],
    // The kit's per-component style modules import .css files, which only Vite can load.
    server: { deps: { inline: ['element-plus'] } },
  },
})
