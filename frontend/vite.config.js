import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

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
  ],
  base: '/',
  build: {
    // The desktop shell embeds exactly one script, one stylesheet and the font.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
    // Only the kit's parts in use are bundled (about 570 kB); a bigger script means
    // something pulls in much more than that.
    chunkSizeWarningLimit: 600,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
    // The kit's per-component style modules import .css files, which only Vite can load.
    server: { deps: { inline: ['element-plus'] } },
  },
})
