import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server embeds dist/: index.html and sw.js at the top, everything else under static/. The page,
// the service worker and the manifest are templates the server fills (base URL, settings); the
// post-build step in scripts/finish-build.mjs puts the base URL in front of the asset links.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'static/js',
    emptyOutDir: true,
    rollupOptions: {
      output: {
        entryFileNames: 'static/js/app.[hash].js',
        chunkFileNames: 'static/js/[name].[hash].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? '').endsWith('.css')
            ? 'static/css/app.[hash][extname]'
            : 'static/[name].[hash][extname]',
      },
    },
  },
})
