// Keeps the application shell in the browser's cache. The list below is written by the build:
// each asset with a digest of its content, so a changed asset gets a new cache key.
const ASSETS = self.__PRECACHE__

const cacheName = `Veldrun-${self.registration.scope}`
// Asset URL → cache key (the URL with the digest as a query parameter).
const keys = new Map(
  ASSETS.map(([path, digest]) => {
    const url = new URL(path, self.location).href
    const key = new URL(url)
    key.searchParams.set('__digest', digest)
    return [url, key.href]
  }),
)

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(cacheName)
      const cached = new Set((await cache.keys()).map((r) => r.url))
      for (const [url, key] of keys) {
        if (cached.has(key)) continue
        const res = await fetch(new Request(url, { credentials: 'same-origin' }))
        if (!res.ok) throw new Error(`Request for ${url} returned a response with status ${res.status}`)
        // A redirected response may not answer a navigation; store a fresh copy of it.
        const body = res.redirected ? new Response(await res.blob(), { headers: res.headers, status: res.status, statusText: res.statusText }) : res
        await cache.put(key, body)
      }
      await self.skipWaiting()
    })(),
  )
})

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(cacheName)
      const current = new Set(keys.values())
      for (const req of await cache.keys()) {
        if (!current.has(req.url)) await cache.delete(req)
      }
      await self.clients.claim()
    })(),
  )
})

// The URL as the list knows it: no fragment, no utm_ tracking parameters.
function listedKey(requestURL) {
  const url = new URL(requestURL)
  url.hash = ''
  for (const name of [...url.searchParams.keys()]) {
    if (name.startsWith('utm_')) url.searchParams.delete(name)
  }
  let key = keys.get(url.href)
  if (!key && url.pathname.endsWith('/')) {
    url.pathname += 'index.html'
    key = keys.get(url.href)
  }
  return key
}

self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return
  const key = listedKey(event.request.url)
  if (!key) return
  event.respondWith(
    (async () => {
      const cache = await caches.open(cacheName)
      const hit = await cache.match(key)
      if (hit) return hit
      console.warn(`The cache has no entry for ${event.request.url}; using the network.`)
      return fetch(event.request)
    })(),
  )
})
