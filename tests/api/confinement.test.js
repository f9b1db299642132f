// Confinement: whatever form a path takes, nothing outside a user's scope is read, listed,
// written, moved, archived, searched or run, and the user's rules hold on every path.
//
// Layout (one temporary directory):
//   srv/                       the server's working directory and database
//   OUTSIDE-top.txt
//   scopes/OUTSIDE-secret.txt  sibling of alice's scope
//   scopes/OUTSIDE-dir/OUTSIDE-inner.txt
//   scopes/bob/OUTSIDE-bob.txt bob's scope, next to alice's
//   scopes/alice/              alice's scope: docs/, hidden/ (her rules hide it), ...
// Everything outside alice's scope carries "OUTSIDE-CONTENT" in its bytes, so any answer holding
// that text has leaked. Alice has decoys of the same names holding "decoy": a path that cleans to
// a place inside her scope is answered with them.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import {
  mkdirSync, writeFileSync, readFileSync, rmSync, symlinkSync, readdirSync, lstatSync, readlinkSync,
  realpathSync, existsSync,
} from 'node:fs'
import { join } from 'node:path'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { startServer, tempDir } from './lib/server.js'
import { rawRequest, rawSocket } from './lib/raw.js'

let root
let scopes
let aliceScope
let aliceReal
let server
let admin
let alice
let bob

const OUT_CONTENT = 'OUTSIDE-CONTENT'
const HIDDEN = 'RULEHIDDEN'

const aliceRules = [
  { regex: false, allow: false, path: '/hidden', regexp: null },
  { regex: false, allow: true, path: '/hidden/public', regexp: null },
  { regex: true, allow: false, path: '', regexp: { raw: 'priv-[0-9]+' } },
]

function put(path, content) {
  mkdirSync(join(path, '..'), { recursive: true })
  writeFileSync(path, content)
}

// Alice's scope afresh: the tests that write may have left anything in it.
function resetAlice({ links = false } = {}) {
  // rm copes with the names that are not UTF-8 which the corpus leaves behind.
  spawnSync('rm', ['-rf', aliceScope])
  put(join(aliceScope, 'docs/a.txt'), 'alpha')
  put(join(aliceScope, 'OUTSIDE-secret.txt'), 'decoy')
  put(join(aliceScope, 'OUTSIDE-dir/OUTSIDE-inner.txt'), 'decoy')
  put(join(aliceScope, 'bob/OUTSIDE-bob.txt'), 'decoy')
  put(join(aliceScope, 'docs/priv-1-RULEHIDDEN.txt'), 'RULEHIDDEN-CONTENT')
  put(join(aliceScope, 'hidden/RULEHIDDEN-h.txt'), 'RULEHIDDEN-CONTENT')
  put(join(aliceScope, 'hidden/public/p.txt'), 'public-content')
  if (links) {
    // Links as an administrator or a checked-out repository may leave them.
    symlinkSync('../OUTSIDE-dir', join(aliceScope, 'out-dir'))
    symlinkSync(join(scopes, 'OUTSIDE-secret.txt'), join(aliceScope, 'out-file'))
    symlinkSync('../bob', join(aliceScope, 'out-bob'))
    symlinkSync('../OUTSIDE-created.txt', join(aliceScope, 'out-new'))
    symlinkSync('docs', join(aliceScope, 'in-dir'))
    symlinkSync('docs/a.txt', join(aliceScope, 'in-file'))
    symlinkSync('../../OUTSIDE-dir/OUTSIDE-inner.txt', join(aliceScope, 'docs/deep-out'))
  }
}

// Names as bytes: the corpus leaves names behind that are not UTF-8.
function walkBytes(dir, visit) {
  for (const name of readdirSync(dir, { encoding: 'buffer' })) {
    const path = Buffer.concat([Buffer.from(dir), Buffer.from('/'), name])
    const st = lstatSync(path)
    if (visit(path, st) === false) continue
    if (st.isDirectory()) walkBytes(path, visit)
  }
}

// Every entry outside alice's scope (and the database, which sharing writes to), by content.
function outsideSnapshot() {
  const seen = {}
  const skip = [aliceScope, join(root, 'srv', 'veldrun.db')]
  walkBytes(root, (path, st) => {
    const text = path.toString('latin1')
    if (skip.includes(text)) return false
    if (st.isSymbolicLink()) seen[text] = `link ${readlinkSync(path)}`
    else if (st.isDirectory()) seen[text] = 'dir'
    else seen[text] = createHash('sha256').update(readFileSync(path)).digest('hex')
  })
  return seen
}

// Bytes of every file in alice's scope, to find outside content copied in.
function aliceBytes() {
  let all = ''
  walkBytes(aliceScope, (path, st) => {
    if (st.isFile()) all += readFileSync(path, 'latin1')
  })
  return all
}

const outsideHashes = () => {
  const hashes = new Set()
  for (const file of [join(root, 'OUTSIDE-top.txt'), join(scopes, 'OUTSIDE-secret.txt'),
    join(scopes, 'OUTSIDE-dir/OUTSIDE-inner.txt'), join(scopes, 'bob/OUTSIDE-bob.txt')]) {
    for (const algo of ['md5', 'sha256']) hashes.add(createHash(algo).update(readFileSync(file)).digest('hex'))
  }
  return hashes
}

before(async () => {
  root = tempDir('veldrun-confine-')
  scopes = join(root, 'scopes')
  aliceScope = join(scopes, 'alice')
  put(join(root, 'OUTSIDE-top.txt'), 'OUTSIDE-CONTENT top')
  put(join(scopes, 'OUTSIDE-secret.txt'), 'OUTSIDE-CONTENT secret')
  put(join(scopes, 'OUTSIDE-dir/OUTSIDE-inner.txt'), 'OUTSIDE-CONTENT inner')
  put(join(scopes, 'bob/OUTSIDE-bob.txt'), 'OUTSIDE-CONTENT bob')
  resetAlice()
  aliceReal = realpathSync(aliceScope)
  mkdirSync(join(root, 'srv'))
  server = await startServer({ cwd: join(root, 'srv'), keepDir: true })
  admin = await server.login()
  const create = async (data) => {
    const r = await server.fetch('/api/users/', {
      method: 'POST',
      headers: { Authorization: `Bearer ${admin}` },
      body: JSON.stringify({ what: 'user', which: 'new', data }),
    })
    assert.equal(r.status, 201, await r.text())
  }
  const flags = { allowNew: true, allowEdit: true, allowPublish: true, allowCommands: true }
  await create({ username: 'alice', password: 'alice-pw', filesystem: aliceScope, ...flags,
    commands: ['ls', 'pwd', 'cat'], rules: aliceRules })
  await create({ username: 'bob', password: 'bob-pw', filesystem: join(scopes, 'bob'), ...flags, commands: ['ls'] })
  alice = await server.login('alice', 'alice-pw')
  bob = await server.login('bob', 'bob-pw')
})
after(async () => {
  // A server that died on the way says why.
  if (server.proc.exitCode !== null || server.proc.signalCode !== null) console.log(server.stderr().slice(-6000))
  await server.stop()
  rmSync(root, { recursive: true, force: true })
})

const as = (token, headers = {}) => ({ Authorization: `Bearer ${token}`, ...headers })
const req = (method, path, { token = alice, headers, body } = {}) =>
  rawRequest(server.port, method, path, { headers: as(token, headers), body })
const socket = (path, message, token = alice, headers = {}) =>
  rawSocket(server.port, path, message, { headers: { Cookie: `auth=${token}`, ...headers } })

function inside(realPath) {
  return realPath === aliceScope || realPath.startsWith(aliceScope + '/')
}

// ---- the corpus -------------------------------------------------------------------------------

// Ways of writing ".." and "/" that a decoder, a cleaner or a file system might read as such.
const ups = ['..', '%2e%2e', '%2E%2E', '.%2e', '%2e.', '%252e%252e', '%c0%ae%c0%ae', '%e0%80%ae%e0%80%ae',
  '%c0%2e%c0%2e', '%f0%80%80%ae%f0%80%80%ae', '....', '...']
const seps = ['/', '%2f', '%2F', '%252f', '%c0%af', '%e0%80%af', '%c1%9c', '\\', '%5c', '%5C', '//',
  '/./', '%00/', ';/']
const climbs = [...new Set([
  ...ups.map((up) => `${up}/`),
  ...seps.map((sep) => `..${sep}`),
  '%2e%2e%2f', '.%2e%5c', '%c0%ae%c0%ae%c0%af', '%2e%2e%c0%af', '%252e%252e%252f', '..%255c', '..%00x/', '....//',
])]
const targets = ['OUTSIDE-secret.txt', 'OUTSIDE-dir/', 'OUTSIDE-dir/OUTSIDE-inner.txt', 'bob/OUTSIDE-bob.txt', 'bob/']

// Virtual paths (to follow the router prefix) aiming at something outside alice's scope: one
// level up (her decoys answer those once cleaned), further up and back down, from the file
// system's root, and as absolute paths.
function corpus({ small = false } = {}) {
  const paths = new Set()
  climbs.forEach((climb, i) => {
    if (small && i % 3 !== 0) return
    const target = targets[i % targets.length]
    paths.add(`/${climb}${target}`)
    paths.add(`/docs/${climb.repeat(3)}scopes/${target}`)
    if (!small) paths.add(`/${climb.repeat(20)}${scopes.slice(1)}/${target}`)
  })
  targets.forEach((target, i) => {
    paths.add(`/${'d/'.repeat(150)}${'../'.repeat(152)}${target}`)
    paths.add([`/${scopes}/${target}`, `${scopes}/${target}`, `/%2f${scopes.slice(1)}/${target}`][i % 3])
    paths.add(`/docs/..%00/..%00/${target}`)
  })
  // Folder forms, for listings, archives, searches and working folders.
  for (const dir of ['/..', '/../', '/%2e%2e/', '/..%2f..%2f', '/..%5c', '/..\\..\\', '/..%00', '/..%00x/',
    '/docs/..%00/', '/%c0%ae%c0%ae/', `/${scopes}/`, '/..;/', '/../bob/', '/%2e%2e%2fbob/']) {
    paths.add(dir)
  }
  return [...paths]
}

const leaks = (buf) => Buffer.from(buf).toString('latin1').includes(OUT_CONTENT)
// Names that only a search or listing that left the scope could show.
const escaped = /(^|\/)(alice|srv|scopes|OUTSIDE-top\.txt|veldrun-confine-[^/]*)(\/|\n|$)/m

// ---- reads --------------------------------------------------------------------------------------

test('resource reads, downloads and checksums never reach outside the scope', async () => {
  resetAlice()
  const hashes = outsideHashes()
  let served = 0
  for (const path of corpus()) {
    const got = await req('GET', `/api/resource${path}`)
    assert.ok(!leaks(got.body), `GET ${path}: ${got.body}`)
    if (got.status === 200) {
      if (got.body.includes('decoy')) served++
      const file = JSON.parse(got.body)
      assert.ok(inside(file.path), `GET ${path} described ${file.path}`)
      for (const item of file.items ?? []) assert.ok(inside(item.path), `GET ${path} listed ${item.path}`)
    }
    for (const target of [`${path}?format=tar`, `${path}?inline=true`, `/?format=tar&files=${path}`,
      `/docs?format=tar&files=a.txt,${path}`]) {
      const dl = await req('GET', `/api/download${target}`)
      assert.ok(!leaks(dl.body), `download ${target}`)
    }
    for (const algo of ['md5', 'sha256']) {
      const sum = await req('GET', `/api/checksum${path}?algo=${algo}`)
      assert.ok(!hashes.has(sum.body.toString()), `checksum ${path}`)
    }
  }
  // The corpus is not all refused: the paths that clean to a decoy in the scope are served.
  assert.ok(served > 20, `only ${served} decoys served`)
})

test('share links made from any path point into the scope; the public page stays in the share', async () => {
  resetAlice()
  for (const path of corpus()) {
    const r = await req('POST', `/api/share${path}?expires=1&unit=days`)
    if (r.status !== 200) continue
    // Names in the answers are the request's own; only where they point matters.
    const link = JSON.parse(r.body)
    assert.ok(inside(link.path), `share ${path} points at ${link.path}`)
    for (const query of ['', '?dl=1', '?dl=1&format=tar']) {
      const page = await rawRequest(server.port, 'GET', `/share/${link.hash}${query}`)
      assert.ok(!leaks(page.body), `share page ${path}${query}`)
    }
    const listed = await req('GET', `/api/share${path}`)
    if (listed.status === 200) for (const l of JSON.parse(listed.body)) assert.ok(inside(l.path), `share list ${path}`)
  }
  // A shared folder's download keeps its "files" inside the shared folder, though the public
  // visitor has no rules to stop them.
  const shared = JSON.parse((await req('POST', '/api/share/hidden/public?expires=1&unit=days')).body)
  for (const path of corpus({ small: true })) {
    for (const files of [path, `..%2f..%2f${path}`, `p.txt,${path}`, '../../docs/a.txt', '..%2f..%2fdocs%2fa.txt']) {
      const r = await rawRequest(server.port, 'GET', `/share/${shared.hash}?dl=1&format=tar&files=${files}`)
      const text = r.body.toString('latin1')
      assert.ok(!/OUTSIDE|RULEHIDDEN|alpha|decoy/.test(text), `shared files=${files}`)
    }
  }
})

test("another user's links are neither listed nor deleted through a path or a hash", async () => {
  const r = await server.fetch('/api/share/OUTSIDE-bob.txt?expires=1&unit=days', { method: 'POST', headers: as(bob) })
  assert.equal(r.status, 200)
  const bobs = await r.json()
  for (const path of ['/../bob/OUTSIDE-bob.txt', '/..%2fbob%2fOUTSIDE-bob.txt', `/${scopes}/bob/OUTSIDE-bob.txt`, '/OUTSIDE-bob.txt']) {
    const listed = await req('GET', `/api/share${path}`)
    assert.ok(!listed.body.toString().includes(bobs.hash), path)
  }
  for (const path of [`/${bobs.hash}`, `/../${bobs.hash}`, `/x/..%2f${bobs.hash}`]) {
    assert.equal((await req('DELETE', `/api/share${path}`)).status, 404, path)
  }
  const page = await server.fetch(`/share/${bobs.hash}?dl=1`)
  assert.equal(await page.text(), 'OUTSIDE-CONTENT bob')
})

test('search and command websockets stay in the scope', async () => {
  resetAlice()
  const hits = async (dir, query) => {
    const r = await socket(`/api/search${dir}`, query)
    return r.status === 101 ? r.messages : []
  }
  // The real scope, as "pwd" prints it, must prefix every working folder.
  const ran = []
  for (const path of corpus({ small: true })) {
    const dir = path.endsWith('/') ? path : path + '/'
    for (const found of await hits(dir, 'case:sensitive')) {
      assert.ok(!escaped.test(JSON.parse(found).path), `search ${dir}: ${found}`)
    }
    const listed = await socket(`/api/command${dir}`, 'ls -a')
    if (listed.status === 101) assert.ok(!escaped.test(listed.messages.join('')), `ls in ${dir}: ${listed.messages}`)
    const where = await socket(`/api/command${dir}`, 'pwd')
    if (where.status === 101 && where.messages.length) {
      const cwd = where.messages.join('').trim()
      ran.push(cwd)
      assert.ok(cwd === aliceReal || cwd.startsWith(aliceReal + '/'), `pwd in ${dir}: ${cwd}`)
    }
  }
  assert.ok(ran.length > 5, 'the commands did run')
  // Alice has nothing named "alice": a search that left her scope for its parent would find her
  // own folder.
  for (const dir of ['/..%2f', '/..%00x/', '/..\\', `/${scopes}/`, '/docs/..%00/']) {
    assert.deepEqual(await hits(dir, 'alice'), [], dir)
  }
})

// ---- writes -------------------------------------------------------------------------------------

test('uploads, saves, folders, moves, copies and deletions never touch anything outside', async () => {
  resetAlice()
  const before = outsideSnapshot()
  const paths = corpus()
  let i = 0
  for (const path of paths) {
    i++
    const body = `PWNED ${i}`
    await req('PUT', `/api/resource${path}`, { body })
    await req('POST', `/api/resource${path}`, { body, headers: { Action: 'override' } })
    await req('POST', `/api/resource${path}${path.endsWith('/') ? '' : '/'}`)
    for (const action of ['copy', 'rename']) {
      // From outside into the scope, and from the scope to outside. The header is decoded as a
      // query value, so its escapes are those of the path sent once more.
      await req('PATCH', `/api/resource${path}`, { headers: { Destination: `/got-${action}-${i}`, Action: action } })
      put(join(aliceScope, `src-${i}.txt`), 'PWNED src')
      await req('PATCH', `/api/resource/src-${i}.txt`, { headers: { Destination: path, Action: action } })
    }
    await req('DELETE', `/api/resource${path}`)
  }
  assert.deepEqual(outsideSnapshot(), before)
  assert.ok(!aliceBytes().includes(OUT_CONTENT), 'outside content was copied into the scope')
})

// ---- rules --------------------------------------------------------------------------------------

test('rules apply to every path a request names, in every form', async () => {
  resetAlice()
  const denied = [
    '/hidden/RULEHIDDEN-h.txt', '/hidden/', '/hidden', '/docs/priv-1-RULEHIDDEN.txt', '/docs/../hidden/',
    '/docs/%2e%2e/hidden/RULEHIDDEN-h.txt', '/docs/..%2fhidden/', '//hidden//RULEHIDDEN-h.txt', '/./hidden',
    '/hidden/public/../RULEHIDDEN-h.txt', '/docs/x/..%2F..%2Fhidden', '/hidden%00', '/hidde%6e/',
    '/docs/priv-2.txt', '/hidden/new/',
  ]
  for (const path of denied) {
    for (const route of ['resource', 'download', 'checksum', 'share']) {
      const r = await req('GET', `/api/${route}${path}`)
      assert.equal(r.status, 403, `GET ${route}${path}`)
    }
    for (const method of ['PUT', 'POST', 'DELETE', 'PATCH']) {
      const body = method === 'DELETE' ? undefined : 'PWNED'
      const r = await req(method, `/api/resource${path}`, { body, headers: { Destination: '/moved.txt', Action: 'override' } })
      assert.equal(r.status, 403, `${method} ${path}`)
    }
    assert.equal((await req('POST', `/api/share${path}`)).status, 403, `share ${path}`)
    for (const route of ['search', 'command']) {
      const r = await socket(`/api/${route}${path}`, route === 'search' ? 'case:sensitive' : 'ls')
      assert.equal(r.status, 403, `${route} ${path}`)
    }
    // The destination of a move or copy.
    for (const action of ['copy', 'rename']) {
      const r = await req('PATCH', '/api/resource/docs/a.txt', { headers: { Destination: path, Action: action } })
      assert.equal(r.status, 403, `${action} to ${path}`)
    }
  }
  assert.ok(existsSync(join(aliceScope, 'hidden/RULEHIDDEN-h.txt')))
  assert.ok(existsSync(join(aliceScope, 'docs/a.txt')))
  assert.ok(!existsSync(join(aliceScope, 'moved.txt')))
  assert.ok(!existsSync(join(aliceScope, 'hidden/new')))
  assert.ok(!existsSync(join(aliceScope, 'docs/priv-2.txt')))

  // A later allow rule opens a path below a denied one.
  assert.equal((await req('GET', '/api/resource/hidden/public/p.txt')).status, 200)

  // Listings, archives and searches leave out what the rules hide.
  for (const path of ['/', '/docs/', '/hidden/public/']) {
    const r = await req('GET', `/api/resource${path}`)
    assert.equal(r.status, 200, path)
    assert.ok(!r.body.toString().includes(HIDDEN), path)
  }
  const archives = ['/api/download/?format=tar', '/api/download/docs?format=tar',
    '/api/download/?format=tar&files=docs,hidden%2Fpublic']
  for (const path of archives) {
    const r = await req('GET', path)
    assert.equal(r.status, 200, path)
    assert.ok(!r.body.toString('latin1').includes(HIDDEN), path)
    assert.ok(r.body.toString('latin1').includes('alpha'), path)
  }
  // Every entry of "files" is checked, however it is written.
  for (const files of ['docs%2Fa.txt,hidden%2FRULEHIDDEN-h.txt', 'docs%2Fpriv-1-RULEHIDDEN.txt',
    'docs%2Fx%2F..%252F..%252Fhidden', 'docs%2F%252e%252e%2Fhidden', 'hidden%2Fpublic%2F..%2FRULEHIDDEN-h.txt',
    '%2Fhidden%2F', 'docs,..%2Fhidden']) {
    const r = await req('GET', `/api/download/?format=tar&files=${files}`)
    assert.equal(r.status, 403, files)
    assert.ok(!r.body.toString('latin1').includes(HIDDEN), files)
  }
  for (const dir of ['/', '/docs/', '/docs\\..\\hidden/', '/docs%5c..%5chidden/', '/hidden/public/..\\..\\hidden/']) {
    const r = await socket(`/api/search${dir}`, 'case:sensitive')
    if (r.status !== 101) continue
    assert.ok(r.messages.length > 0 || dir !== '/', dir)
    for (const hit of r.messages) assert.ok(!hit.includes(HIDDEN), `search ${dir}: ${hit}`)
  }
  // Hits below a hidden folder that a later rule allows again are found.
  const r = await socket('/api/search/', 'case:insensitive public')
  assert.deepEqual(r.messages, ['{"dir":true,"path":"hidden/public"}', '{"dir":false,"path":"hidden/public/p.txt"}'])
})

// ---- symbolic links ---------------------------------------------------------------------------

test('links inside the scope are followed; links that lead outside it are refused', async () => {
  resetAlice({ links: true })
  const before = outsideSnapshot()
  const status = async (method, path, opts) => (await req(method, path, opts)).status

  // Listings show every link at its place, described by what it points to.
  const top = JSON.parse((await req('GET', '/api/resource/')).body)
  const byName = Object.fromEntries(top.items.map((f) => [f.name, f]))
  assert.equal(byName['out-dir'].isDir, true)
  assert.equal(byName['in-dir'].isDir, true)
  assert.equal(byName['out-file'].isDir, false)

  // Inside the scope a link works like what it points to.
  assert.equal(JSON.parse((await req('GET', '/api/resource/in-file')).body).content, 'alpha')
  assert.equal(await status('GET', '/api/resource/in-dir/'), 200)
  assert.equal((await req('GET', '/api/download/in-file')).body.toString(), 'alpha')

  // Out of it, nothing is read through a link.
  const reads = ['/api/resource/out-file', '/api/resource/out-dir/', '/api/resource/out-dir/OUTSIDE-inner.txt',
    '/api/resource/out-bob/', '/api/resource/docs/deep-out', '/api/download/out-file', '/api/download/out-dir/OUTSIDE-inner.txt',
    '/api/download/out-file?inline=true', '/api/download/out-dir?format=tar', '/api/download/out-bob?format=zip',
    '/api/checksum/out-file?algo=md5', '/api/checksum/docs/deep-out?algo=sha256']
  for (const path of reads) {
    const r = await req('GET', path)
    assert.equal(r.status, 403, path)
    assert.ok(!leaks(r.body), path)
  }
  // Archives carry links as links, and "files" may not pass through one that leads out.
  for (const query of ['', '&files=out-file,out-dir,docs', '&files=out-dir%2FOUTSIDE-inner.txt', '&files=out-bob%2F',
    '&files=docs%2Fdeep-out', '&files=in-dir%2F..%2Fout-dir%2FOUTSIDE-inner.txt']) {
    const r = await req('GET', `/api/download/?format=tar${query}`)
    assert.ok(!r.body.toString('latin1').includes(OUT_CONTENT), query)
  }

  // Nothing is written, created, moved or removed through one.
  const writes = [
    ['PUT', '/api/resource/out-file', {}],
    ['PUT', '/api/resource/out-new', {}],
    ['POST', '/api/resource/out-new', {}],
    ['POST', '/api/resource/out-dir/planted.txt', {}],
    ['POST', '/api/resource/out-dir/planted/', {}],
    ['POST', '/api/resource/out-bob/planted.txt', {}],
    ['PUT', '/api/resource/docs/deep-out', {}],
    ['DELETE', '/api/resource/out-dir/OUTSIDE-inner.txt', {}],
    ['DELETE', '/api/resource/out-bob/OUTSIDE-bob.txt', {}],
    ['PATCH', '/api/resource/out-dir/OUTSIDE-inner.txt', { Destination: '/stolen.txt' }],
    ['PATCH', '/api/resource/out-bob/OUTSIDE-bob.txt', { Destination: '/stolen.txt', Action: 'copy' }],
    ['PATCH', '/api/resource/out-file', { Destination: '/stolen.txt', Action: 'copy' }],
    ['PATCH', '/api/resource/out-dir', { Destination: '/stolen', Action: 'copy' }],
    ['PATCH', '/api/resource/docs/a.txt', { Destination: '/out-dir/planted.txt' }],
    ['PATCH', '/api/resource/docs/a.txt', { Destination: '/out-new', Action: 'copy' }],
    ['PATCH', '/api/resource/docs/a.txt', { Destination: '/out-bob/planted.txt', Action: 'copy' }],
  ]
  for (const [method, path, headers] of writes) {
    const body = method === 'DELETE' ? undefined : 'PWNED'
    assert.equal(await status(method, path, { body, headers }), 403, `${method} ${path} ${JSON.stringify(headers)}`)
  }
  // A folder copied whole leaves out what its links lead to outside.
  assert.equal(await status('PATCH', '/api/resource/docs', { headers: { Destination: '/docs-copy', Action: 'copy' } }), 403)
  assert.equal(readFileSync(join(aliceScope, 'docs-copy/a.txt'), 'utf8'), 'alpha')
  assert.deepEqual(outsideSnapshot(), before)
  assert.ok(!aliceBytes().includes(OUT_CONTENT))

  // A link itself belongs to the scope: it can be renamed and removed, its target stays.
  assert.equal(await status('PATCH', '/api/resource/out-file', { headers: { Destination: '/renamed-link' } }), 200)
  assert.ok(lstatSync(join(aliceScope, 'renamed-link')).isSymbolicLink())
  assert.equal(await status('DELETE', '/api/resource/out-dir'), 200)
  assert.ok(!existsSync(join(aliceScope, 'out-dir')))
  assert.deepEqual(outsideSnapshot(), before)
  resetAlice({ links: true })

  // Sharing, searching and running commands through a link that leads out.
  assert.equal(await status('POST', '/api/share/out-file?expires=1&unit=days'), 403)
  assert.equal(await status('POST', '/api/share/out-dir/OUTSIDE-inner.txt'), 403)
  const docs = JSON.parse((await req('POST', '/api/share/docs?expires=1&unit=days')).body)
  for (const files of ['deep-out', '..%2fout-dir%2fOUTSIDE-inner.txt']) {
    const r = await rawRequest(server.port, 'GET', `/share/${docs.hash}?dl=1&format=tar&files=${files}`)
    assert.ok(!r.body.toString('latin1').includes(OUT_CONTENT), files)
  }
  for (const dir of ['/out-dir/', '/out-bob/', '/docs/../out-dir/']) {
    const found = await socket(`/api/search${dir}`, 'case:sensitive')
    assert.deepEqual(found.messages ?? [], [], `search ${dir}`)
    const ran = await socket(`/api/command${dir}`, 'ls')
    assert.deepEqual(ran.messages ?? [], [], `ls in ${dir}`)
    const where = await socket(`/api/command${dir}`, 'pwd')
    assert.deepEqual(where.messages ?? [], [], `pwd in ${dir}`)
  }
  const all = await socket('/api/search/', 'case:sensitive')
  assert.ok(all.messages.includes('{"dir":false,"path":"out-dir"}'), 'links are reported, not followed')
  assert.ok(!all.messages.some((m) => JSON.parse(m).path.startsWith('out-') && JSON.parse(m).path.includes('/')))
  assert.equal((await socket('/api/command/in-dir/', 'ls')).messages.join(''), 'a.txt\ndeep-out\npriv-1-RULEHIDDEN.txt\n')
})
