import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { rmSync, writeFileSync, chmodSync } from 'node:fs'
import { startServer, tempDir, readPair } from './lib/server.js'

const events = [
  'after_copy', 'after_delete', 'after_publish', 'after_rename', 'after_save', 'after_upload',
  'before_copy', 'before_delete', 'before_publish', 'before_rename', 'before_save', 'before_upload',
]

let cwd
let server
let admin
let plain

before(async () => {
  cwd = tempDir()
  server = await startServer({ cwd, keepDir: true })
  admin = await server.login()
  const r = await server.fetch('/api/users/', {
    method: 'POST',
    headers: { Authorization: `Bearer ${admin}` },
    body: JSON.stringify({ what: 'user', which: 'new', data: { username: 'plain', password: 'pw', filesystem: '.' } }),
  })
  assert.equal(r.status, 201)
  plain = await server.login('plain', 'pw')
})
after(async () => {
  await server.stop()
  rmSync(cwd, { recursive: true, force: true })
})

const call = (token, method, path = '/', body) =>
  server.fetch('/api/settings' + path, {
    method,
    headers: { Authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  })
const change = (which, data) => ({ what: 'settings', which, data })
const settings = async () => {
  const r = await call(admin, 'GET')
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('content-type'), 'application/json; charset=utf-8')
  return r.text()
}

test('the settings document: stylesheet, every event in byte order, no generator options', async () => {
  const text = await settings()
  assert.ok(text.startsWith('{"css":"","commands":{"after_copy":[],'), text)
  const doc = JSON.parse(text)
  assert.deepEqual(Object.keys(doc), ['css', 'commands', 'staticGen'])
  assert.deepEqual(Object.keys(doc.commands), events)
  assert.deepEqual(doc.staticGen, [])
})

test('only administrators, only "/", only GET and PUT', async () => {
  const cases = [
    [plain, 'GET', '/', undefined, 403],
    [plain, 'PUT', '/', change('css', { css: 'x' }), 403],
    [admin, 'GET', '/extra', undefined, 404],
    [admin, 'PUT', '/extra/more', change('css', { css: 'x' }), 404],
    [admin, 'POST', '/', change('css', { css: 'x' }), 405],
    [admin, 'DELETE', '/', undefined, 405],
  ]
  for (const [token, method, path, body, want] of cases) {
    const r = await call(token, method, path, body)
    assert.equal(r.status, want, `${method} ${path}`)
  }
  assert.equal(JSON.parse(await settings()).css, '')
})

test('malformed changes: 400 for the request, 405 for an unknown setting, 500 for the generator', async () => {
  const cases = [
    ['', 400],
    ['{"what":', 400],
    [change('css', { css: 1 }), 400],
    [{ what: 'user', which: 'css', data: { css: 'x' } }, 400],
    [{ which: 'css', data: { css: 'x' } }, 400],
    [change('theme', { css: 'x' }), 405],
    [change('staticGen', { staticGen: { Root: '/srv' } }), 500],
  ]
  for (const [body, want] of cases) {
    const r = await call(admin, 'PUT', '/', body)
    assert.equal(r.status, want, JSON.stringify(body))
    assert.notEqual(await r.text(), '')
  }
  assert.equal(JSON.parse(await settings()).css, '')
})

test('the stylesheet reaches the next page', async () => {
  const r = await call(admin, 'PUT', '/', change('css', { css: 'body { color: red; }' }))
  assert.equal(r.status, 200)
  assert.equal(await r.text(), '')
  assert.equal(JSON.parse(await settings()).css, 'body { color: red; }')
  const page = await (await server.fetch('/')).text()
  assert.match(page, /window\.CSS = "body { color: red; }";/)
})

test('commands are replaced whole and stored', async () => {
  const map = { before_save: ['echo "saving" > /dev/null'] }
  const r = await call(admin, 'PUT', '/', change('commands', { commands: map }))
  assert.equal(r.status, 200)
  assert.deepEqual(JSON.parse(await settings()).commands, map)

  // After a restart the stored map comes back, with the missing events added in memory.
  await server.stop()
  assert.deepEqual(JSON.parse(readPair(join(cwd, 'veldrun.db'), 'config', 'commands').toString()), map)
  assert.equal(JSON.parse(readPair(join(cwd, 'veldrun.db'), 'config', 'css').toString()), 'body { color: red; }')
  server = await startServer({ cwd, keepDir: true })
  admin = await server.login()
  const doc = JSON.parse(await settings())
  assert.deepEqual(Object.keys(doc.commands), events)
  assert.deepEqual(doc.commands.before_save, map.before_save)
  assert.deepEqual(doc.commands.after_save, [])
  assert.equal(doc.css, 'body { color: red; }')
})

test('generator settings: Hugo options in field order, case-insensitive keys, type checks', async () => {
  const bin = tempDir('veldrun-fakehugo-')
  writeFileSync(join(bin, 'hugo'), '#!/bin/sh\nexit 0\n')
  chmodSync(join(bin, 'hugo'), 0o755)
  const site = tempDir('veldrun-site-')
  const genCwd = tempDir()
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` }
  let gen = await startServer({ cwd: genCwd, keepDir: true, args: ['--staticgen', 'hugo', '--scope', site], env })
  try {
    const token = await gen.login()
    const put = (data) =>
      gen.fetch('/api/settings/', {
        method: 'PUT',
        headers: { Authorization: `Bearer ${token}` },
        body: JSON.stringify(change('staticGen', { staticGen: data })),
      })
    const options = async () => {
      const r = await gen.fetch('/api/settings/', { headers: { Authorization: `Bearer ${token}` } })
      assert.equal(r.status, 200)
      return (await r.json()).staticGen
    }
    assert.deepEqual(await options(), [
      { variable: 'Root', name: 'Website Root', value: site },
      { variable: 'Public', name: 'Public Directory', value: join(site, 'public') },
      { variable: 'Exe', name: 'Hugo Executable', value: join(bin, 'hugo') },
      { variable: 'Args', name: 'Hugo Arguments', value: [] },
      { variable: 'CleanPublic', name: 'Clean Public', value: true },
    ])

    assert.equal((await put({ root: join(site, 'www'), cleanpublic: false, Unknown: 1 })).status, 200)
    let values = (await options()).map((o) => o.value)
    assert.equal(values[0], join(site, 'www'))
    assert.equal(values[4], false)

    assert.equal((await put({ Args: '--minify' })).status, 500)
    assert.equal((await put({ CleanPublic: 'yes' })).status, 500)
    values = (await options()).map((o) => o.value)
    assert.deepEqual(values[3], [])
    assert.equal(values[4], false)

    await gen.stop()
    const stored = JSON.parse(readPair(join(genCwd, 'veldrun.db'), 'config', 'staticgen_hugo').toString())
    assert.equal(stored.Root, join(site, 'www'))
    assert.equal(stored.CleanPublic, false)
  } finally {
    await gen.stop()
    for (const dir of [bin, site, genCwd]) rmSync(dir, { recursive: true, force: true })
  }
})
