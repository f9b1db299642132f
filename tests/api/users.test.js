import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { statSync, writeFileSync, existsSync } from 'node:fs'
import { startServer, tempDir, eventually, decodeToken } from './lib/server.js'

let server
let admin

before(async () => {
  server = await startServer()
  admin = await server.login()
})
after(() => server.stop())

const call = (token, method, path, body) =>
  server.fetch('/api/users' + path, {
    method,
    headers: token ? { Authorization: `Bearer ${token}` } : {},
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  })
const modify = (which, data) => ({ what: 'user', which, data })
const getJSON = async (token, path) => {
  const r = await call(token, 'GET', path)
  assert.equal(r.status, 200, path)
  assert.equal(r.headers.get('content-type'), 'application/json; charset=utf-8')
  return r.json()
}

let counter = 0
// Creates an account through the API and answers its ID, name and password.
async function createUser(extra = {}) {
  counter += 1
  const username = `user${counter}`
  const password = `pw-${counter}`
  const r = await call(admin, 'POST', '/', modify('new', { username, password, filesystem: '.', ...extra }))
  assert.equal(r.status, 201, await r.text())
  const id = Number(r.headers.get('location').replace('/settings/users/', ''))
  return { id, username, password: extra.password ?? password }
}
const loginAs = (u) => server.login(u.username, u.password)
const loginStatus = async (username, password) =>
  (await server.fetch('/api/auth/get', { method: 'POST', body: JSON.stringify({ username, password }) })).status

test('administrators list all users in ID order, read one and the template, never a password', async () => {
  const a = await createUser()
  const b = await createUser()
  const list = await getJSON(admin, '/')
  const ids = list.map((u) => u.ID)
  assert.deepEqual(ids, [...ids].sort((x, y) => x - y))
  for (const id of [1, a.id, b.id]) assert.ok(ids.includes(id))
  for (const u of list) assert.equal(u.password, '')

  for (const path of [`/${b.id}`, `/${b.id}/`, `/+${b.id}`]) {
    const one = await getJSON(admin, path)
    assert.equal(one.username, b.username)
    assert.equal(one.password, '')
  }
  const base = await getJSON(admin, '/base')
  assert.equal(base.username, '')
  assert.equal(base.password, '')
  assert.deepEqual(base.rules, [])
  assert.equal(base.filesystem, '.')

  assert.equal((await call(admin, 'GET', '/424242')).status, 404)
  assert.equal((await call(admin, 'GET', '/abc')).status, 500)
  // "base" is no number for the handlers that need an ID.
  assert.equal((await call(admin, 'PUT', '/base', modify('all', { username: 'x', filesystem: '.' }))).status, 500)
  assert.equal((await call(admin, 'DELETE', '/base')).status, 500)
})

test('creating a user: defaults, mosaic view, hashed password, Location and 201', async () => {
  const r = await call(admin, 'POST', '/', modify('new', {
    username: 'fresh', password: 'fresh-pw', filesystem: '.', viewMode: 'list', admin: false, allowEdit: true,
  }))
  assert.equal(r.status, 201)
  assert.equal(await r.text(), '')
  const location = r.headers.get('location')
  assert.match(location, /^\/settings\/users\/\d+$/)
  const user = await getJSON(admin, '/' + location.split('/').pop())
  assert.equal(user.username, 'fresh')
  assert.deepEqual(user.rules, [])
  assert.deepEqual(user.commands, [])
  assert.equal(user.viewMode, 'mosaic')
  assert.equal(user.allowEdit, true)
  const token = await server.login('fresh', 'fresh-pw')
  assert.equal(decodeToken(token).password, '')

  assert.equal((await call(admin, 'POST', '/', modify('new', { username: 'fresh', password: 'x', filesystem: '.' }))).status, 409)
})

test('empty user name, scope and password are refused in that order', async () => {
  const cases = [
    [{ username: '', filesystem: '', password: '' }, 'username is empty'],
    [{ username: 'someone', filesystem: '', password: '' }, 'scope is empty'],
    [{ username: 'someone', filesystem: '.', password: '' }, 'password is empty'],
  ]
  for (const [data, message] of cases) {
    const r = await call(admin, 'POST', '/', modify('new', data))
    assert.equal(r.status, 400, message)
    assert.equal(await r.text(), 'Bad Request\n')
    await eventually(() => server.stdout().includes(message))
  }
  assert.equal(await loginStatus('someone', ''), 403)
})

test('a missing scope is created and can be entered; a regular file is refused', async () => {
  const r = await call(admin, 'POST', '/', modify('new', { username: 'scoped', password: 'p', filesystem: 'homes/scoped' }))
  assert.equal(r.status, 201)
  const st = statSync(join(server.cwd, 'homes/scoped'))
  assert.ok(st.isDirectory())
  assert.equal(st.mode & 0o777, 0o755 & ~process.umask())

  writeFileSync(join(server.cwd, 'plain'), 'x')
  const bad = await call(admin, 'POST', '/', modify('new', { username: 'filed', password: 'p', filesystem: 'plain' }))
  assert.equal(bad.status, 400)
  await eventually(() => server.stdout().includes('Scope is not a dir'))
  assert.equal(await loginStatus('filed', 'p'), 403)
})

test('malformed modify requests and wrong paths', async () => {
  const cases = [
    ['POST', '/', '', 400],
    ['POST', '/', '{"what":', 400],
    ['POST', '/', { what: 'settings', which: 'new', data: { username: 'a', password: 'b', filesystem: '.' } }, 400],
    ['POST', '/', { what: 'user', which: 'new' }, 400],
    ['POST', '/', { what: 'user', which: 'new', data: null }, 400],
    ['POST', '/', { what: 'user', which: 'new', data: { username: 7 } }, 400],
    ['POST', '/5', modify('new', { username: 'a', password: 'b', filesystem: '.' }), 405],
    ['PUT', '/', modify('all', { username: 'a', filesystem: '.' }), 405],
    ['DELETE', '/', undefined, 405],
    ['PUT', '/1', modify('name', { username: 'a' }), 400],
    ['PUT', '/1', '', 400],
    ['PATCH', '/1', undefined, 501],
  ]
  for (const [method, path, body, want] of cases) {
    const r = await call(admin, method, path, body)
    assert.equal(r.status, want, `${method} ${path} ${JSON.stringify(body)}`)
  }
  await eventually(() => server.stdout().includes('invalid field to update'))
})

test('other users may only change their own preferences and password', async () => {
  const me = await createUser()
  const other = await createUser()
  const token = await loginAs(me)

  for (const [method, path, body] of [
    ['GET', '/', undefined],
    ['GET', `/${me.id}`, undefined],
    ['GET', '/base', undefined],
    ['POST', '/', modify('new', { username: 'z', password: 'z', filesystem: '.' })],
    ['DELETE', `/${other.id}`, undefined],
    ['PATCH', `/${me.id}`, undefined],
    ['PUT', `/${other.id}`, modify('partial', { css: 'x' })],
    ['PUT', `/${other.id}`, modify('password', { password: 'stolen' })],
    ['PUT', `/${me.id}`, modify('all', { username: me.username, filesystem: '.', admin: true })],
  ]) {
    const r = await call(token, method, path, body)
    assert.equal(r.status, 403, `${method} ${path}`)
  }
  assert.equal((await getJSON(admin, `/${me.id}`)).admin, false)

  const r = await call(token, 'PUT', `/${me.id}`, modify('partial', { css: 'a{}', locale: 'de', viewMode: 'list', admin: true }))
  assert.equal(r.status, 200)
  const changed = await getJSON(admin, `/${me.id}`)
  assert.equal(changed.css, 'a{}')
  assert.equal(changed.locale, 'de')
  assert.equal(changed.viewMode, 'list')
  assert.equal(changed.admin, false)
  // Absent keys clear the preference.
  assert.equal((await call(token, 'PUT', `/${me.id}`, modify('partial', { locale: 'fr' }))).status, 200)
  const cleared = await getJSON(admin, `/${me.id}`)
  assert.deepEqual([cleared.css, cleared.locale, cleared.viewMode], ['', 'fr', ''])

  assert.equal((await call(token, 'PUT', `/${me.id}`, modify('password', { password: '' }))).status, 400)
  assert.equal((await call(token, 'PUT', `/${me.id}`, modify('password', { password: 'new-secret' }))).status, 200)
  assert.equal(await loginStatus(me.username, me.password), 403)
  assert.equal(await loginStatus(me.username, 'new-secret'), 200)
  assert.match((await getJSON(admin, `/${me.id}`)).password, /^$/)
})

test('a locked password cannot be changed by its owner', async () => {
  const locked = await createUser({ lockPassword: true })
  const token = await loginAs(locked)
  const r = await call(token, 'PUT', `/${locked.id}`, modify('password', { password: 'other' }))
  assert.equal(r.status, 403)
  assert.equal(await loginStatus(locked.username, locked.password), 200)
  assert.equal(await loginStatus(locked.username, 'other'), 403)
})

test('administrators replace whole records; an empty password keeps the old one', async () => {
  const u = await createUser({ commands: ['git'] })
  const r = await call(admin, 'PUT', `/${u.id}`, modify('all', {
    ID: 999, username: u.username + '-renamed', filesystem: 'homes/all', password: '', viewMode: 'list',
    allowNew: true, lockPassword: true,
  }))
  assert.equal(r.status, 200)
  const after = await getJSON(admin, `/${u.id}`)
  assert.equal(after.ID, u.id)
  assert.equal(after.username, u.username + '-renamed')
  assert.equal(after.filesystem, 'homes/all')
  assert.equal(after.viewMode, 'list')
  assert.equal(after.allowNew, true)
  assert.equal(after.lockPassword, true)
  assert.deepEqual(after.commands, [])
  assert.deepEqual(after.rules, [])
  assert.ok(existsSync(join(server.cwd, 'homes/all')))
  assert.equal((await call(admin, 'GET', '/999')).status, 404)
  assert.equal(await loginStatus(u.username + '-renamed', u.password), 200)

  assert.equal((await call(admin, 'PUT', `/${u.id}`, modify('all', { username: u.username, filesystem: '.', password: 'replaced' }))).status, 200)
  assert.equal(await loginStatus(u.username, 'replaced'), 200)
  assert.equal(await loginStatus(u.username, u.password), 403)

  for (const [data, want] of [
    [{ username: '', filesystem: '.' }, 400],
    [{ username: 'x', filesystem: '' }, 400],
  ]) {
    assert.equal((await call(admin, 'PUT', `/${u.id}`, modify('all', data))).status, want)
  }
  assert.equal((await call(admin, 'PUT', '/424242', modify('all', { username: 'ghost', filesystem: '.' }))).status, 404)
  assert.equal(await loginStatus('ghost', ''), 403)
})

test('deleting: unknown IDs are 404 and a deleted user is signed out at once', async () => {
  const u = await createUser()
  const token = await loginAs(u)
  assert.equal((await server.fetch('/api/auth/renew', { headers: { Authorization: `Bearer ${token}` } })).status, 200)
  assert.equal((await call(admin, 'DELETE', `/${u.id}`)).status, 200)
  assert.equal((await call(admin, 'DELETE', `/${u.id}`)).status, 404)
  assert.equal((await call(admin, 'GET', `/${u.id}`)).status, 404)
  assert.equal((await server.fetch('/api/auth/renew', { headers: { Authorization: `Bearer ${token}` } })).status, 403)
  assert.equal((await call(token, 'PUT', `/${u.id}`, modify('partial', { css: 'x' }))).status, 403)
})

test('without authentication the view mode of the shared user changes in memory only', async () => {
  const cwd = tempDir()
  let open = await startServer({ cwd, keepDir: true, args: ['--no-auth'] })
  try {
    const viewMode = async () => {
      const r = await open.fetch('/api/auth/renew')
      assert.equal(r.status, 200)
      return decodeToken(await r.text()).viewMode
    }
    assert.equal(await viewMode(), 'mosaic')
    const put = (id, which, data) =>
      open.fetch(`/api/users/${id}`, { method: 'PUT', body: JSON.stringify({ what: 'user', which, data }) })
    assert.equal((await put(0, 'partial', { viewMode: 'list', css: 'x' })).status, 200)
    assert.equal(await viewMode(), 'list')
    assert.equal((await put(1, 'partial', { viewMode: 'mosaic' })).status, 403)
    assert.equal(await viewMode(), 'list')
    assert.equal((await open.fetch('/api/users/')).status, 403)
    await open.stop()
    open = await startServer({ cwd, args: ['--no-auth'] })
    assert.equal(await viewMode(), 'mosaic')
  } finally {
    await open.stop()
  }
})
