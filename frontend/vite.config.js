import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server embeds dist/ and serves it under "/static"; the page itself is rendered by the server.
export default defineConfig({
  plugins: [vue()],
  base: './',
  build: {
    outDir: 'dist',
    assetsDir: 'js',
    emptyOutDir: true,
  },
})
