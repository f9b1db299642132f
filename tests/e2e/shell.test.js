// Sign-in, guards, redirects, sign-out and the page's own machinery (overlay, stylesheet element,
// service worker), in the browser against the real server.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openBrowser, startServer, signIn, screenshot } from './lib/browser.js'

let server
let browser
let base

before(async () => {
  server = await startServer()
  browser = await openBrowser()
  base = server.url
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

async function freshPage() {
  await browser.context.clearCookies()
  return browser.context.newPage()
}

test('wrong credentials show the message and keep the fields', async () => {
  const page = await freshPage()
  await page.goto(`${base}/login`)
  await page.locator('#loading').waitFor({ state: 'detached' })
  await screenshot(page, 'login')
  await page.locator('input[name=username]').fill('admin')
  await page.locator('input[name=password]').fill('not-the-password')
  await page.getByRole('button', { name: 'Login' }).click()
  await page.getByRole('alert').filter({ hasText: 'Wrong credentials' }).waitFor()
  assert.equal(new URL(page.url()).pathname, '/login')
  assert.equal(await page.locator('input[name=username]').inputValue(), 'admin')
  assert.equal(await page.title(), 'Login')
  await page.close()
})

test('an unauthenticated visit goes to the login page with redirect, and back after signing in', async () => {
  const page = await freshPage()
  await page.goto(`${base}/settings/profile?tab=1`)
  await page.waitForURL((url) => url.pathname === '/login')
  assert.equal(new URL(page.url()).searchParams.get('redirect'), '/settings/profile?tab=1')
  await page.locator('input[name=username]').fill('admin')
  await page.locator('input[name=password]').fill('wexom')
  await page.getByRole('button', { name: 'Login' }).click()
  await page.waitForURL((url) => url.pathname === '/settings/profile' && url.search === '?tab=1')
  assert.equal(await page.title(), 'Profile Settings')

  // The cookie holds the token for the server's own use, under the root path, for a day.
  const cookie = (await browser.context.cookies()).find((c) => c.name === 'auth')
  assert.ok(cookie && cookie.value.split('.').length === 3)
  assert.equal(cookie.path, '/')
  const lifetime = cookie.expires - Date.now() / 1000
  assert.ok(lifetime > 86000 && lifetime <= 86400, `lifetime ${lifetime}`)
  await page.close()
})

test('with a valid cookie, /login goes straight to the files; paths are normalised', async () => {
  const page = await freshPage()
  await signIn(page, base)
  for (const [from, to] of [
    ['/login', '/files/'],
    ['/files', '/files/'],
    ['/foo', '/files/'],
    ['/', '/files/'],
  ]) {
    await page.goto(base + from)
    await page.waitForURL((url) => url.pathname === to)
  }
  await page.close()
})

test('each guarded navigation renews the token', async () => {
  const page = await freshPage()
  await signIn(page, base)
  const renewals = []
  page.on('request', (r) => r.url().endsWith('/api/auth/renew') && renewals.push(r.headers().authorization))
  await page.goto(`${base}/settings/profile`)
  await page.getByRole('heading', { name: 'Profile Settings' }).waitFor()
  await page.getByRole('link', { name: 'My files' }).click()
  await page.waitForURL((url) => url.pathname === '/files/')
  assert.ok(renewals.length >= 2, `renewals: ${renewals.length}`)
  assert.ok(renewals.every((h) => /^Bearer .+\..+\..+$/.test(h)))
  await page.close()
})

test('logging out deletes the cookie and shows the login form', async () => {
  const page = await freshPage()
  await signIn(page, base)
  await page.getByRole('button', { name: 'Logout' }).click()
  await page.waitForURL((url) => url.pathname === '/login')
  await page.locator('input[name=username]').waitFor()
  assert.equal((await browser.context.cookies()).find((c) => c.name === 'auth'), undefined)
  await page.goto(`${base}/files/`)
  await page.waitForURL((url) => url.pathname === '/login')
  await page.close()
})

test('the page: meta values read, CSS global cleared, overlay removed, custom stylesheet element', async () => {
  const page = await freshPage()
  await signIn(page, base)
  await page.locator('#loading').waitFor({ state: 'detached' })
  const state = await page.evaluate(() => ({
    css: window.CSS,
    styles: document.querySelectorAll('style[title="custom-css"]').length,
    version: document.querySelector('.credits')?.textContent,
  }))
  assert.deepEqual(state, { css: null, styles: 1, version: 'Veldrun v1.5.5' })
  await page.close()
})

test('the service worker answers its assets from the cache, utm_ parameters or not', async () => {
  const page = await freshPage()
  await page.goto(`${base}/login`)
  await page.evaluate(() => navigator.serviceWorker.ready)
  await page.reload()
  await page.evaluate(() => navigator.serviceWorker.ready)
  const loader = await page.evaluate(() => document.querySelector('script[type=module][src*="/static/js/loader."]').src)
  const seen = new Map()
  page.on('response', (r) => seen.set(r.url(), r.fromServiceWorker()))
  const bodies = await page.evaluate(async (url) => {
    const a = await fetch(url)
    const b = await fetch(url + '?utm_source=mail&utm_medium=x')
    return [await a.text(), await b.text()]
  }, loader)
  assert.equal(bodies[0], bodies[1])
  assert.equal(seen.get(loader), true)
  assert.equal(seen.get(loader + '?utm_source=mail&utm_medium=x'), true)
  await page.close()
})
