// The service worker: keeps the application shell in the browser's cache.
const CACHE = 'veldrun-shell-v1'
const PRECACHE = [
  '{{BaseURL | js}}/',
  '{{BaseURL | js}}/sw.js',
]

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(PRECACHE)).then(() => self.skipWaiting()))
})

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
  )
})
