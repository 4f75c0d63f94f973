import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The time-format tests expect local times of one fixed zone (summer time included).
if (process.env.VITEST) process.env.TZ = 'Europe/Berlin'

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    // The desktop shell embeds exactly one script, one stylesheet and the font.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
    // One bundle with the whole component kit is expected; no need to warn about its size.
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
  },
})
