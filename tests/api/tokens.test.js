// Session tokens and cookies against the endpoints they open: which tokens are accepted, that the
// stored user (never the token's copy) decides, that a deleted user's tokens die, and that pages
// of other origins cannot act with a visitor's "auth" cookie.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, existsSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, tempDir, signingKey, makeToken, decodeToken } from './lib/server.js'
import { rawSocket } from './lib/raw.js'

let cwd
let server
let key
let admin
let carol // an ordinary user
let carolId
let carolScope

const now = () => Math.floor(Date.now() / 1000)

before(async () => {
  cwd = tempDir()
  const first = await startServer({ cwd, keepDir: true })
  await first.stop()
  key = signingKey(join(cwd, 'veldrun.db'))
  server = await startServer({ cwd, keepDir: true })
  admin = await server.login()
  carolScope = join(cwd, 'carol')
  mkdirSync(join(carolScope, 'private'), { recursive: true })
  writeFileSync(join(carolScope, 'note.txt'), 'carol note')
  writeFileSync(join(carolScope, 'private/p.txt'), 'private')
  const r = await server.fetch('/api/users/', {
    method: 'POST',
    headers: { Authorization: `Bearer ${admin}` },
    body: JSON.stringify({ what: 'user', which: 'new', data: {
      username: 'carol', password: 'carol-pw', filesystem: carolScope, allowEdit: true, allowNew: true,
      allowCommands: true, commands: ['ls'], rules: [{ regex: false, allow: false, path: '/private', regexp: null }],
    } }),
  })
  assert.equal(r.status, 201)
  carolId = Number(r.headers.get('location').split('/').pop())
  carol = await server.login('carol', 'carol-pw')
})
after(() => server.stop())

const claims = (extra = {}) => ({ ...decodeToken(carol), exp: now() + 3600, ...extra })
const other = Buffer.alloc(64, 7)
const head = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url')
const body = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url')
const parts = (token) => token.split('.')

// Where a token may travel, and the request that shows whether it was taken.
const carriers = {
  header: (t) => ({ Authorization: `Bearer ${t}` }),
  'bare header': (t) => ({ Authorization: t }),
  cookie: (t) => ({ Cookie: `auth=${t}` }),
}

test('token table: what is accepted, through the header and the cookie alike', async () => {
  const good = makeToken(claims(), key)
  const [h, p, s] = parts(good)
  const flipped = s.slice(0, 10) + (s[10] === 'A' ? 'B' : 'A') + s.slice(11)
  const cases = [
    ['HS256 with the key', good, 200],
    ['HS384 with the key', makeToken(claims(), key, { alg: 'HS384' }), 200],
    ['HS512 with the key', makeToken(claims(), key, { alg: 'HS512' }), 200],
    ['no "exp" (only the key can make one)', makeToken(claims({ exp: undefined }), key), 200],
    ['HS256 with another key', makeToken(claims(), other), 403],
    ['HS384 with another key', makeToken(claims(), other, { alg: 'HS384' }), 403],
    ['HS512 with another key', makeToken(claims(), other, { alg: 'HS512' }), 403],
    ['alg none, empty signature', makeToken(claims(), key, { alg: 'none' }), 403],
    ['alg none, the real signature', `${head({ alg: 'none', typ: 'JWT' })}.${p}.${s}`, 403],
    ['alg None', `${head({ alg: 'None', typ: 'JWT' })}.${p}.`, 403],
    ['alg hs256 in lower case', `${head({ alg: 'hs256', typ: 'JWT' })}.${p}.${s}`, 403],
    ['no alg', `${head({ typ: 'JWT' })}.${p}.${s}`, 403],
    ['RS256 header, HMAC signature', makeToken(claims(), key, { header: { alg: 'RS256', typ: 'JWT' } }).split('.').slice(0, 2).join('.') + '.' + s, 403],
    ['ES256 header', `${head({ alg: 'ES256', typ: 'JWT' })}.${p}.${s}`, 403],
    ['empty signature', `${h}.${p}.`, 403],
    ['altered signature', `${h}.${p}.${flipped}`, 403],
    ['truncated signature', `${h}.${p}.${s.slice(0, 20)}`, 403],
    ['signature of another payload', `${h}.${parts(makeToken(claims({ ID: 1 }), other))[1]}.${s}`, 403],
    ['payload changed after signing', `${h}.${body({ ...claims(), ID: 1 })}.${s}`, 403],
    ['exp in the past', makeToken(claims({ exp: now() - 5 }), key), 403],
    ['exp as text', makeToken(claims({ exp: String(now() + 3600) }), key), 403],
    ['nbf in the future', makeToken(claims({ nbf: now() + 600 }), key), 403],
    ['iat in the future', makeToken(claims({ iat: now() + 600 }), key), 403],
    ['nbf and iat in the past', makeToken(claims({ nbf: now() - 600, iat: now() - 600 }), key), 200],
    ['no ID', makeToken(claims({ ID: undefined }), key), 403],
    ['ID as text', makeToken(claims({ ID: String(carolId) }), key), 403],
    ['ID of no user', makeToken(claims({ ID: 424242 }), key), 403],
    ['ID 0 (the template user)', makeToken(claims({ ID: 0 }), key), 403],
    ['four segments', `${good}.x`, 403],
    ['header not JSON', `${Buffer.from('{nope').toString('base64url')}.${p}.${s}`, 403],
    ['payload an array', makeToken([carolId], key), 403],
    ['garbage', 'a.b.c', 403],
  ]
  for (const [name, token, want] of cases) {
    for (const [carrier, headers] of Object.entries(carriers)) {
      // A header that is no token falls back to the cookie; here there is none.
      const expected = carrier === 'bare header' && token.split('.').length !== 3 ? 403 : want
      for (const path of ['/api/resource/', '/api/auth/renew', '/api/download/note.txt']) {
        const r = await server.fetch(path, { headers: headers(token) })
        assert.equal(r.status, expected, `${name} via ${carrier} on ${path}`)
        if (expected === 403) assert.equal(await r.text(), 'Forbidden\n')
        else await r.arrayBuffer()
      }
    }
  }
})

test('the stored user decides, whatever the token claims', async () => {
  const forged = makeToken(claims({
    admin: true, allowCommands: true, commands: ['ls', 'sh', 'touch'], rules: [], filesystem: '/', username: 'admin', ID: carolId,
  }), key)
  for (const headers of [carriers.header(forged), carriers.cookie(forged)]) {
    assert.equal((await server.fetch('/api/users/', { headers })).status, 403)
    assert.equal((await server.fetch('/api/settings/', { headers })).status, 403)
    const put = await server.fetch('/api/settings/', { method: 'PUT', headers, body: JSON.stringify({ css: 'x' }) })
    assert.equal(put.status, 403)
    // Carol's scope, not the claimed "/", and her rules, not the claimed none.
    const listing = await (await server.fetch('/api/resource/', { headers })).json()
    assert.deepEqual(listing.items.map((i) => i.name).sort(), ['note.txt'])
    assert.equal((await server.fetch('/api/resource/private/p.txt', { headers })).status, 403)
    const renewed = decodeToken(await (await server.fetch('/api/auth/renew', { headers })).text())
    assert.equal(renewed.admin, false)
    assert.equal(renewed.username, 'carol')
    assert.equal(renewed.filesystem, carolScope)
  }
  const run = await rawSocket(server.port, '/api/command/', 'touch forged-marker', { headers: carriers.cookie(forged) })
  assert.deepEqual(run.messages, ['Command not allowed.'])
  assert.ok(!existsSync(join(carolScope, 'forged-marker')))
})

test('pages of other origins cannot use the cookie: websockets run and find nothing', async () => {
  const same = `http://127.0.0.1:${server.port}`
  const foreign = ['http://evil.example', `http://127.0.0.1:${server.port + 1}`, 'null',
    `http://127.0.0.1:${server.port}@evil.example`, `http://127.0.0.1:${server.port}.evil.example`, 'https://127.0.0.1']
  for (const origin of foreign) {
    for (const token of [carol, admin]) {
      const headers = { ...carriers.cookie(token), Origin: origin }
      const run = await rawSocket(server.port, '/api/command/', 'ls -a', { headers })
      assert.equal(run.status, 403, `command from ${origin}`)
      assert.equal(run.messages, undefined)
      const found = await rawSocket(server.port, '/api/search/', 'case:sensitive', { headers })
      assert.equal(found.status, 403, `search from ${origin}`)
      assert.equal(found.messages, undefined)
    }
  }
  const headers = { ...carriers.cookie(carol), Origin: same }
  assert.deepEqual((await rawSocket(server.port, '/api/command/', 'ls', { headers })).messages, ['note.txt\nprivate\n'])
  assert.ok((await rawSocket(server.port, '/api/search/', 'note', { headers })).messages.length === 1)
})

test('pages of other origins cannot change anything with the cookie', async () => {
  const cookie = carriers.cookie(carol)
  const changes = [
    ['POST', '/api/resource/csrf.txt', {}],
    ['PUT', '/api/resource/note.txt', {}],
    ['PATCH', '/api/resource/note.txt', { Destination: '/moved.txt' }],
    ['DELETE', '/api/resource/note.txt', {}],
    ['POST', '/api/share/note.txt', {}],
  ]
  for (const origin of ['http://evil.example', 'null']) {
    for (const [method, path, extra] of changes) {
      const r = await server.fetch(path, { method, headers: { ...cookie, Origin: origin, ...extra }, body: method === 'DELETE' ? undefined : 'CSRF' })
      assert.equal(r.status, 403, `${method} ${path} from ${origin}`)
    }
    const r = await server.fetch('/api/users/', {
      method: 'POST',
      headers: { ...carriers.cookie(admin), Origin: origin, 'Content-Type': 'text/plain' },
      body: JSON.stringify({ what: 'user', which: 'new', data: { username: 'planted', password: 'x', filesystem: '.', admin: true } }),
    })
    assert.equal(r.status, 403, `new user from ${origin}`)
  }
  // A browser marks cross-site requests even where it leaves out the origin.
  const marked = await server.fetch('/api/resource/csrf.txt', { method: 'POST', headers: { ...cookie, 'Sec-Fetch-Site': 'cross-site' }, body: 'x' })
  assert.equal(marked.status, 403)
  assert.ok(!existsSync(join(carolScope, 'csrf.txt')))
  assert.ok(!existsSync(join(carolScope, 'moved.txt')))
  assert.equal((await server.fetch('/api/users/', { headers: carriers.header(admin) }).then((r) => r.json())).some((u) => u.username === 'planted'), false)

  // Downloads opened from another site still work: reading sends nothing back to that site.
  const dl = await server.fetch('/api/download/note.txt', { headers: { ...cookie, 'Sec-Fetch-Site': 'cross-site' } })
  assert.equal(await dl.text(), 'carol note')
  // The same page, or a client that sends no origin, may change things with the cookie; the
  // header token works from anywhere, since no other page can read it.
  for (const headers of [{ ...cookie, Origin: `http://127.0.0.1:${server.port}` }, cookie,
    { ...carriers.header(carol), Origin: 'http://evil.example' }]) {
    const r = await server.fetch('/api/resource/csrf.txt', { method: 'POST', headers: { ...headers, Action: 'override' }, body: 'ok' })
    assert.equal(r.status, 200, JSON.stringify(headers))
  }
  rmSync(join(carolScope, 'csrf.txt'))
})

test("a deleted user's tokens open nothing, websockets included", async () => {
  const token = carol
  const cookie = carriers.cookie(token)
  const r = await server.fetch(`/api/users/${carolId}`, { method: 'DELETE', headers: carriers.header(admin) })
  assert.equal(r.status, 200)
  for (const headers of [carriers.header(token), cookie]) {
    for (const path of ['/api/resource/', '/api/auth/renew', '/api/download/note.txt', '/api/checksum/note.txt?algo=md5']) {
      assert.equal((await server.fetch(path, { headers })).status, 403, path)
    }
  }
  const run = await rawSocket(server.port, '/api/command/', 'ls', { headers: cookie })
  assert.equal(run.status, 403)
  const found = await rawSocket(server.port, '/api/search/', 'note', { headers: cookie })
  assert.equal(found.status, 403)
  // A new account under the same name gets a new ID: the old tokens stay dead.
  const again = await server.fetch('/api/users/', {
    method: 'POST',
    headers: carriers.header(admin),
    body: JSON.stringify({ what: 'user', which: 'new', data: { username: 'carol', password: 'new-pw', filesystem: carolScope } }),
  })
  assert.equal(again.status, 201)
  assert.notEqual(Number(again.headers.get('location').split('/').pop()), carolId)
  assert.equal((await server.fetch('/api/resource/', { headers: carriers.header(token) })).status, 403)
})
