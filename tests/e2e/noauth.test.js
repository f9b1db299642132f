// Without authentication everyone is the default user: no sign-in, no settings.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openBrowser, startServer } from './lib/browser.js'

let server
let browser

before(async () => {
  server = await startServer({ args: ['--no-auth'] })
  browser = await openBrowser()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

test('the files open without signing in; settings routes lead to /403', async () => {
  const page = await browser.context.newPage()
  const headers = []
  page.on('request', (r) => r.url().includes('/api/') && headers.push(r.headers().authorization))
  await page.goto(`${server.url}/files/`)
  await page.locator('.app-header').waitFor()
  assert.equal(new URL(page.url()).pathname, '/files/')
  assert.equal(await page.getByRole('button', { name: 'Logout' }).count(), 0)
  assert.equal(await page.getByRole('link', { name: 'Settings' }).count(), 0)
  for (const path of ['/settings', '/settings/profile']) {
    await page.goto(server.url + path)
    await page.waitForURL((url) => url.pathname === '/403')
  }
  assert.ok(headers.length > 0)
  assert.ok(headers.every((h) => h === undefined), 'no Authorization header without authentication')
  await page.close()
})
