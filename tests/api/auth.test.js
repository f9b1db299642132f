import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { startServer, tempDir, signingKey, makeToken, decodeToken, editDb, userKeyPath } from './lib/server.js'

let server
let key
let cwd

before(async () => {
  cwd = tempDir()
  const first = await startServer({ cwd, keepDir: true })
  await first.stop()
  key = signingKey(join(cwd, 'veldrun.db'))
  server = await startServer({ cwd, keepDir: true })
})
after(() => server.stop())

const now = () => Math.floor(Date.now() / 1000)
const claims = (extra = {}) => ({ ID: 1, username: 'admin', exp: now() + 3600, iss: 'Tessvane', ...extra })
const renew = (headers) => server.fetch('/api/auth/renew', { headers })

test('sign-in answers a token with the user record and no password hash', async () => {
  const token = await server.login()
  const [head] = token.split('.')
  assert.equal(Buffer.from(head, 'base64url').toString(), '{"alg":"HS256","typ":"JWT"}')
  const payload = Buffer.from(token.split('.')[1], 'base64url').toString()
  assert.match(payload, /^\{"ID":1,"admin":true,"allowCommands":true,"allowEdit":true,"allowNew":true,"allowPublish":true,"lockPassword":false,"commands":\["git","svn","hg"\],"css":"","locale":"","password":"","rules":\[\],"filesystem":".","username":"admin","viewMode":"mosaic","exp":\d+,"iss":"Tessvane"\}$/)
  const exp = decodeToken(token).exp
  assert.ok(Math.abs(exp - (now() + 86400)) <= 2)
})

test('wrong credentials and malformed bodies are refused alike', async () => {
  for (const body of [
    JSON.stringify({ username: 'admin', password: 'nope' }),
    JSON.stringify({ username: 'ghost', password: 'wexom' }),
    '{not json',
    '',
    JSON.stringify({ username: 5, password: 'wexom' }),
  ]) {
    const r = await server.fetch('/api/auth/get', { method: 'POST', body })
    assert.equal(r.status, 403, body)
    assert.equal(await r.text(), 'Forbidden\n')
  }
})

test('token extraction: bearer prefix, malformed header falls back to the cookie', async () => {
  const token = makeToken(claims(), key)
  assert.equal((await renew({ Authorization: `bearer ${token}` })).status, 200)
  assert.equal((await renew({ Authorization: token })).status, 200)
  assert.equal((await renew({ Authorization: 'garbage', Cookie: `auth=${token}` })).status, 200)
  assert.equal((await renew({ Authorization: 'garbage' })).status, 403)
  assert.equal((await renew({})).status, 403)
})

test('token verification table', async () => {
  const other = Buffer.alloc(64, 7)
  const cases = [
    ['HS256 with the key', makeToken(claims(), key), 200],
    ['HS384 with the key', makeToken(claims(), key, { alg: 'HS384' }), 200],
    ['HS512 with the key', makeToken(claims(), key, { alg: 'HS512' }), 200],
    ['HS256 with another key', makeToken(claims(), other), 403],
    ['alg none, empty signature', makeToken(claims(), key, { alg: 'none' }), 403],
    ['RS256 header', makeToken(claims(), key, { header: { alg: 'RS256', typ: 'JWT' } }).split('.').slice(0, 2).join('.') + '.' + Buffer.from('x').toString('base64url'), 403],
    ['altered signature', makeToken(claims(), key).slice(0, -2) + 'AA', 403],
    ['empty signature', makeToken(claims(), key).split('.').slice(0, 2).join('.') + '.', 403],
    ['exp one second past', makeToken(claims({ exp: now() - 1 }), key), 403],
    ['nbf in the future', makeToken(claims({ nbf: now() + 60 }), key), 403],
    ['iat in the future', makeToken(claims({ iat: now() + 60 }), key), 403],
    ['unknown user', makeToken(claims({ ID: 99 }), key), 403],
  ]
  // A token expiring in the current second is still good; the second must not pass between
  // making it and the server's check, so the case is retried when it does.
  for (let attempt = 0; ; attempt++) {
    const second = now()
    const token = makeToken(claims({ exp: second }), key)
    const r = await renew({ Authorization: `Bearer ${token}` })
    if (now() !== second && attempt < 20) continue
    assert.equal(r.status, 200, 'exp this second')
    break
  }
  for (const [name, token, status] of cases) {
    const r = await renew({ Authorization: `Bearer ${token}` })
    assert.equal(r.status, status, name)
    const viaCookie = await renew({ Cookie: `auth=${token}` })
    assert.equal(viaCookie.status, status, `${name} (cookie)`)
  }
})

test('the stored record decides, not the token', async () => {
  const forged = makeToken(claims({ admin: true, username: 'someone', viewMode: 'list' }), key)
  const r = await renew({ Authorization: forged })
  assert.equal(r.status, 200)
  const fresh = decodeToken(await r.text())
  assert.equal(fresh.username, 'admin')
  assert.equal(fresh.viewMode, 'mosaic')
})

test("a deleted user's token is refused, also on renewal", async () => {
  const token = await server.login()
  await server.stop()
  // The record goes, and with it its index entries (the counter stays).
  const id = userKeyPath(1).split('.')[1]
  const userBucket = userKeyPath(1).split('.')[0]
  editDb(join(cwd, 'veldrun.db'), (text) =>
    text
      .split('\n')
      .filter((l) => {
        const [kind, path, value] = l.split(' ')
        if (kind !== 'k' || !path.startsWith(userBucket + '.')) return true
        const parts = path.split('.')
        if (Buffer.from(parts[1], 'hex').toString().includes('metadata')) return true
        return parts[parts.length - 1] !== id && value !== id
      })
      .join('\n'),
  )
  server = await startServer({ cwd, keepDir: true })
  assert.equal((await renew({ Authorization: token })).status, 403)
  assert.equal((await server.fetch('/api/resource/', { headers: { Authorization: token } })).status, 403)
})

test('sign-in without authentication answers 200 with an empty body', async () => {
  const open = await startServer({ args: ['--no-auth'] })
  try {
    const r = await open.fetch('/api/auth/get', { method: 'POST', body: 'whatever' })
    assert.equal(r.status, 200)
    assert.equal(await r.text(), '')
  } finally {
    await open.stop()
  }
})

test('reCAPTCHA: the answer of the service decides before the password is looked at', async () => {
  let answer = { status: 200, body: '{"success":true}' }
  const seen = []
  const fake = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => { body += d })
    req.on('end', () => {
      seen.push({ url: req.url, type: req.headers['content-type'], body })
      res.writeHead(answer.status, { 'Content-Type': 'application/json' })
      res.end(answer.body)
    })
  })
  await new Promise((r) => fake.listen(0, '127.0.0.1', r))
  const url = `http://127.0.0.1:${fake.address().port}/recaptcha/api/siteverify`
  const guarded = await startServer({
    args: ['--recaptcha-key', 'site', '--recaptcha-secret', 's e&cret', '--recaptcha-verify-url', url],
  })
  const signIn = (password) =>
    guarded.fetch('/api/auth/get', {
      method: 'POST',
      body: JSON.stringify({ username: 'admin', password, recaptcha: 'tok+en' }),
    })
  try {
    assert.equal((await signIn('wexom')).status, 200)
    assert.deepEqual(seen[0], {
      url: '/recaptcha/api/siteverify',
      type: 'application/x-www-form-urlencoded',
      body: 'response=tok%2Ben&secret=s+e%26cret',
    })
    answer = { status: 200, body: '{"success":false}' }
    assert.equal((await signIn('wexom')).status, 403)
    answer = { status: 500, body: '{"success":true}' }
    assert.equal((await signIn('wexom')).status, 403)
    answer = { status: 200, body: 'not json' }
    assert.equal((await signIn('wexom')).status, 403)
    const page = await (await guarded.fetch('/')).text()
    assert.match(page, /recaptcha\/api.js\?render=explicit/)
    assert.match(page, /<meta name="recaptcha" content="site" \/>/)
  } finally {
    await guarded.stop()
    fake.close()
  }
})
