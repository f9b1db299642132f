import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

// The server embeds dist/: index.html and sw.js at the top, everything else under static/. The page,
// the service worker and the manifest are templates the server fills (base URL, settings); the
// post-build step in scripts/finish-build.mjs puts the base URL in front of the asset links and
// writes the service worker's list of precached assets.
//
// The page loads a small loader script that imports the application script (both are preloaded
// by the page). Asset URLs inside scripts are relative to the script, so the same build works
// under any base URL; one stylesheet is linked by the page.

export default defineConfig({
  plugins: [vue()],
  base: './',
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    assetsDir: 'static/js',
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'static/js/loader.[hash].js',
        chunkFileNames: (chunk) => (chunk.name === 'main' ? 'static/js/app.[hash].js' : 'static/js/[name].[hash].js'),
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? '').endsWith('.css')
            ? 'static/css/app.[hash][extname]'
            : 'static/img/[name].[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
  },
})
