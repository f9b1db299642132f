import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { startServer, tempDir, editUser, eventually } from './lib/server.js'

let server
let token

before(async () => {
  // The administrator gets a rule that denies /secret, written into the database between starts.
  const cwd = tempDir()
  const first = await startServer({ cwd, keepDir: true })
  await first.stop()
  editUser(join(cwd, 'veldrun.db'), 1, (u) => ({
    ...u,
    rules: [{ regex: false, allow: false, path: '/secret', regexp: null }],
  }))
  server = await startServer({ cwd })
  token = await server.login()
})
after(() => server.stop())

const auth = () => ({ headers: { Authorization: `Bearer ${token}` } })

test('the page route carries the security headers and the page values', async () => {
  for (const path of ['/', '/files/some/where', '/preview/x']) {
    const r = await server.fetch(path)
    assert.equal(r.status, 200, path)
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8')
    assert.equal(r.headers.get('x-frame-options'), 'SAMEORIGIN')
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff')
    assert.equal(r.headers.get('x-xss-protection'), '1; mode=block')
    const html = await r.text()
    assert.match(html, /<meta name="staticgen" content="" \/>/)
    assert.match(html, /<meta name="noauth" content="false" \/>/)
    assert.match(html, /<meta name="version" content="1.5.5" \/>/)
    assert.match(html, /window.CSS = "";/)
  }
})

test('service worker and manifest are rendered templates', async () => {
  const sw = await server.fetch('/sw.js')
  assert.equal(sw.status, 200)
  assert.equal(sw.headers.get('content-type'), 'application/javascript; charset=utf-8')
  assert.ok(!(await sw.text()).includes('{{'))
  const manifest = await server.fetch('/static/manifest.json')
  assert.equal(manifest.headers.get('content-type'), 'application/json; charset=utf-8')
  const m = await manifest.json()
  assert.equal(m.start_url, '/')
})

test('static assets: 501 for other methods, 404 body for missing files, types by extension', async () => {
  const post = await server.fetch('/static/js/x.js', { method: 'POST' })
  assert.equal(post.status, 501)
  assert.equal(await post.text(), 'Not Implemented\n')
  const missing = await server.fetch('/static/nothing-here.js')
  assert.equal(missing.status, 404)
  assert.equal(await missing.text(), '404 page not found\n')

  const page = await (await server.fetch('/')).text()
  const script = page.match(/src="(\/static\/js\/[^"]+\.js)"/)[1]
  const js = await server.fetch(script)
  assert.equal(js.status, 200)
  assert.match(js.headers.get('content-type'), /javascript/)
  assert.ok(js.headers.get('last-modified'))
  const again = await server.fetch(script, { headers: { 'If-Modified-Since': js.headers.get('last-modified') } })
  assert.equal(again.status, 304)
})

test('API routing: authentication before the router, case of the /api prefix, rules', async () => {
  assert.equal((await server.fetch('/api/resource')).status, 403)
  assert.equal((await server.fetch('/api/resource', auth())).status, 404)
  assert.equal((await server.fetch('/API/resource/x', auth())).status, 404)
  assert.equal((await server.fetch('/api/nothing/x', auth())).status, 404)

  const refused = await server.fetch('/api/nothing/secret/a', auth())
  assert.equal(refused.status, 403)
  assert.equal(await refused.text(), 'Forbidden\n')
  // Dots cannot lead around a rule.
  assert.equal((await server.fetch('/api/nothing/public/../secret', auth())).status, 403)
  await eventually(() => server.stdout().includes(' /secret/a: 403 Forbidden\n'))
})

test('a base URL is stripped as a plain prefix', async () => {
  const based = await startServer({ args: ['--baseurl', '/files'] })
  try {
    assert.equal((await based.fetch('/other')).status, 404)
    const page = await based.fetch('/files')
    assert.equal(page.status, 200)
    assert.match(await page.text(), /<meta name="base" content="\/files" \/>/)
    const login = await based.fetch('/files/api/auth/get', {
      method: 'POST',
      body: JSON.stringify({ username: 'admin', password: 'wexom' }),
    })
    assert.equal(login.status, 200)
    const sw = await based.fetch('/files/sw.js')
    // Script strings escape "/" as "\/", which reads back as the same text.
    assert.match(await sw.text(), /'\\\/files\/sw.js'/)
  } finally {
    await based.stop()
  }
})
