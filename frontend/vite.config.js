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
//
// The editor is fetched only when a file is opened, and each of its syntax modes (src/editor/modes/)
// later still: every mode is a script of its own in a folder of its name, static/js/modes/NAME/.
// None of them is precached by the service worker; they are fetched when a file needs them.

const modeSource = /\/src\/editor\/modes\/([\w+-]+)\.js$/

// Library code shared by several of those chunks is named after the package it comes from
// (such as lezer-html), not after its file (every package's is dist/index.js); the core of
// CodeMirror is "codemirror".
const packageSource = /\/node_modules\/(?:@([\w.-]+)\/)?([\w.-]+)\//

function chunkFileName(chunk) {
  if (chunk.name === 'main') return 'static/js/app.[hash].js'
  const mode = chunk.isDynamicEntry && chunk.facadeModuleId?.match(modeSource)?.[1]
  if (mode) return `static/js/modes/${mode}/${mode}.[hash].js`
  if (chunk.moduleIds?.some((id) => id.includes('/node_modules/@codemirror/view/'))) return 'static/js/codemirror.[hash].js'
  const pkg = (chunk.facadeModuleId ?? chunk.moduleIds?.[0])?.match(packageSource)
  if (pkg) return `static/js/${[pkg[1], pkg[2]].filter(Boolean).join('-')}.[hash].js`
  return 'static/js/[name].[hash].js'
}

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
        chunkFileNames: chunkFileName,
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
