import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, tempDir, editUser, dumpDb } from './lib/server.js'

let server
let token
let cwd
const deadHashes = []

before(async () => {
  cwd = tempDir()
  mkdirSync(join(cwd, 'docs/sub'), { recursive: true })
  mkdirSync(join(cwd, 'other'))
  writeFileSync(join(cwd, 'docs/a.txt'), 'hello a\n')
  writeFileSync(join(cwd, 'docs/sub/b.txt'), 'bee\n')
  writeFileSync(join(cwd, 'gone.txt'), 'soon gone')
  server = await startServer({ cwd, keepDir: true })
  token = await server.login()
})
after(() => server.stop())

const api = (path, method = 'GET') =>
  server.fetch(`/api/share${path}`, { method, headers: { Authorization: `Bearer ${token}` } })

async function create(path, query = '') {
  const r = await api(`${path}${query}`, 'POST')
  assert.equal(r.status, 200, `${path}${query}`)
  return r
}

const linkShape = /^\{"hash":"[0-9a-f]{64}","path":"[^"]*","expires":(true|false),"expireDate":"[^"]+"\}$/

test('a permanent link is handed out once; later requests get its URL as plain text', async () => {
  const r = await create('/docs/a.txt')
  assert.equal(r.headers.get('content-type'), 'application/json; charset=utf-8')
  const text = await r.text()
  assert.match(text, linkShape)
  const link = JSON.parse(text)
  assert.deepEqual([link.path, link.expires, link.expireDate], ['docs/a.txt', false, '0001-01-01T00:00:00Z'])

  const again = await create('/docs/a.txt')
  assert.equal(await again.text(), `/share/${link.hash}`)
  const list = await (await api('/docs/a.txt')).json()
  assert.deepEqual(list, [link])
})

test('expiring links: units, the far future, negative counts and bad numbers', async () => {
  const cases = [
    ['2', 'weeks', 2 * 3600],
    ['2', '', 2 * 3600],
    ['3', 'days', 3 * 86400],
    ['5', 'minutes', 300],
    ['90', 'seconds', 90],
  ]
  for (const [expires, unit, seconds] of cases) {
    const before = Date.now()
    const r = await create('/docs/sub/', `?expires=${expires}&unit=${unit}`)
    const link = await r.json()
    assert.equal(link.expires, true)
    assert.equal(link.path, 'docs/sub')
    const at = Date.parse(link.expireDate)
    assert.ok(at >= before + seconds * 1000 - 1000 && at <= Date.now() + seconds * 1000 + 1000, `${unit}: ${link.expireDate}`)
  }
  // The largest count the client offers, in days, lies past what the clock can hold: the link is
  // kept at the far end rather than wrapping into the past.
  const far = await (await create('/docs/sub', '?expires=2147483647&unit=days')).json()
  assert.ok(Date.parse(far.expireDate) > Date.now() + 200 * 365 * 86400e3, far.expireDate)

  for (const bad of ['abc', '1.5', '99999999999999999999']) {
    const r = await api(`/docs/sub?expires=${bad}`, 'POST')
    assert.equal(r.status, 500, bad)
    assert.equal(await r.text(), 'Internal Server Error\n')
  }
  // All the links made above are alive and listed under the one path, with or without its "/".
  const list = await (await api('/docs/sub/')).json()
  assert.equal(list.length, cases.length + 1)
})

test('expired links are dropped from the list and the store', async () => {
  const dead = []
  for (let i = 0; i < 2; i++) dead.push((await (await create('/other', '?expires=-1')).json()).hash)
  let r = await api('/other')
  assert.equal(r.status, 404)
  assert.equal(await r.text(), 'Not Found\n')

  dead.push((await (await create('/other', '?expires=0&unit=days')).json()).hash)
  const living = await (await create('/other', '?expires=1&unit=days')).json()
  r = await api('/other/')
  assert.deepEqual(await r.json(), [living])
  // Their removal from the store is checked once the server has stopped (last test).
  deadHashes.push(...dead)
  assert.equal((await api('/nothing-shared')).status, 404)
})

test('the share page: texts, links, downloads and the dl values', async () => {
  const file = await (await create('/docs/a.txt', '?expires=1')).json()
  let r = await server.fetch(`/share/${file.hash}`)
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8')
  let html = await r.text()
  assert.match(html, /<title>a\.txt<\/title>/)
  assert.match(html, /Download File/)
  assert.match(html, /href="\?dl=1"/)
  assert.match(html, /#40c4ff/)
  assert.match(html, /#2979ff/)
  assert.match(html, /\/static\/img\/icons\/favicon-32x32\.png/)
  // Nothing is fetched from outside the server; the reset stylesheet is ours.
  assert.doesNotMatch(html, /https?:\/\//)
  const css = await server.fetch('/static/share/reset.css')
  assert.equal(css.status, 200)
  assert.match(css.headers.get('content-type'), /^text\/css/)

  for (const dl of ['0', '']) {
    r = await server.fetch(`/share/${file.hash}?dl=${dl}`)
    assert.match(await r.text(), /Download File/, dl)
  }
  for (const dl of ['1', 'true']) {
    r = await server.fetch(`/share/${file.hash}?dl=${dl}`)
    assert.equal(r.status, 200)
    assert.equal(r.headers.get('content-disposition'), "attachment; filename*=utf-8''a.txt")
    assert.equal(await r.text(), 'hello a\n')
  }
  r = await server.fetch(`/share/${file.hash}?dl=1`, { headers: { Range: 'bytes=0-4' } })
  assert.equal(r.status, 206)
  assert.equal(await r.text(), 'hello')

  const folder = await (await create('/docs', '?expires=1')).json()
  html = await (await server.fetch(`/share/${folder.hash}`)).text()
  assert.match(html, /Download Folder/)
  assert.match(html, /<title>docs<\/title>/)
  r = await server.fetch(`/share/${folder.hash}?dl=1&format=tar`)
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('content-disposition'), "attachment; filename*=utf-8''docs.tar")
  const tarFile = join(tempDir('veldrun-share-'), 'docs.tar')
  writeFileSync(tarFile, Buffer.from(await r.arrayBuffer()))
  const names = spawnSync('tar', ['-tf', tarFile], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean)
  assert.deepEqual(names, ['docs/', 'docs/a.txt', 'docs/sub/', 'docs/sub/b.txt'])

  r = await server.fetch(`/share/${'0'.repeat(64)}`)
  assert.equal(r.status, 404)
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8')
  html = await r.text()
  assert.match(html, /404 Not Found/)
  assert.match(html, /<title>Veldrun<\/title>/)
})

test('a link whose item is gone is deleted and answered with the plain status', async () => {
  const link = await (await create('/gone.txt', '?expires=1')).json()
  rmSync(join(cwd, 'gone.txt'))
  let r = await server.fetch(`/share/${link.hash}`)
  assert.equal(r.status, 404)
  assert.equal(await r.text(), 'Not Found\n')
  r = await server.fetch(`/share/${link.hash}`)
  assert.match(await r.text(), /404 Not Found/)
})

test('DELETE removes a link by hash; unknown hashes and other methods', async () => {
  const link = await (await create('/docs/sub/b.txt', '?expires=1')).json()
  let r = await api(`/${link.hash}`, 'DELETE')
  assert.equal(r.status, 200)
  assert.equal(await r.text(), '')
  assert.equal((await api(`/${link.hash}`, 'DELETE')).status, 404)
  assert.equal((await api('/docs/sub/b.txt')).status, 404)
  r = await api('/docs', 'PUT')
  assert.equal(r.status, 501)
  assert.equal((await server.fetch('/api/share/docs')).status, 403)
})

// Runs last: it restarts the server as a non-administrator confined to "other".
test('a non-administrator deletes only links inside the own scope', async () => {
  const mine = await (await create('/other', '?expires=5&unit=days')).json()
  const theirs = await (await create('/docs/a.txt', '?expires=5&unit=days')).json()
  await server.stop()
  const db = join(cwd, 'veldrun.db')
  editUser(db, 1, (u) => ({ ...u, admin: false, filesystem: 'other' }))
  server = await startServer({ cwd, keepDir: true })
  token = await server.login()

  let r = await api(`/${theirs.hash}`, 'DELETE')
  assert.equal(r.status, 404)
  r = await api(`/${mine.hash}`, 'DELETE')
  assert.equal(r.status, 200)
  // The confined user's own paths are inside "other".
  const created = await (await create('/x', '?expires=1')).json()
  assert.equal(created.path, 'other/x')
  await server.stop()
  const stored = dumpDb(db).map((e) => (e.value ? e.value.toString('latin1') : '')).join('\n')
  assert.ok(stored.includes(theirs.hash))
  assert.ok(!stored.includes(mine.hash))
  for (const hash of deadHashes) assert.ok(!stored.includes(hash), hash)
  server = await startServer({ cwd, keepDir: true })
})
