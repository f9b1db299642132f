import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync, symlinkSync, chmodSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { createHash } from 'node:crypto'
import { startServer, tempDir, editUser } from './lib/server.js'

let server
let token
let cwd
const data = Buffer.from(Array.from({ length: 1000 }, (_, i) => (i * 7) % 256))
const fixed = new Date('2020-01-02T03:04:05Z')

before(async () => {
  cwd = tempDir()
  const first = await startServer({ cwd, keepDir: true })
  await first.stop()
  // The administrator (scope ".", the working directory) may not see /secret.
  editUser(join(cwd, 'veldrun.db'), 1, (u) => ({
    ...u,
    rules: [{ regex: false, allow: false, path: '/secret', regexp: null }],
  }))
  mkdirSync(join(cwd, 'docs/sub'), { recursive: true })
  writeFileSync(join(cwd, 'docs/a.txt'), 'hello a\n')
  writeFileSync(join(cwd, 'docs/sub/b.md'), '# b\n'.repeat(100))
  writeFileSync(join(cwd, 'docs/pic.png'), Buffer.alloc(300, 1))
  writeFileSync(join(cwd, 'docs/Movie.MP4'), Buffer.alloc(300, 2))
  symlinkSync('a.txt', join(cwd, 'docs/link'))
  chmodSync(join(cwd, 'docs/a.txt'), 0o640)
  utimesSync(join(cwd, 'docs/a.txt'), fixed, fixed)
  mkdirSync(join(cwd, 'secret'))
  writeFileSync(join(cwd, 'secret/x.txt'), 'hidden')
  mkdirSync(join(cwd, 'etc'))
  writeFileSync(join(cwd, 'etc/inside.txt'), 'in scope')
  writeFileSync(join(cwd, 'data.bin'), data)
  writeFileSync(join(cwd, 'abc'), 'abc')
  writeFileSync(join(cwd, 'my file é.txt'), 'spaced')
  writeFileSync(join(cwd, 'a+b.txt'), 'plus')
  server = await startServer({ cwd, keepDir: true })
  token = await server.login()
})
after(() => server.stop())

const get = (path, headers = {}, method = 'GET') =>
  server.fetch(path, { method, headers: { Authorization: `Bearer ${token}`, ...headers } })

async function saveBody(r, name) {
  const file = join(tempDir('veldrun-dl-'), name)
  writeFileSync(file, Buffer.from(await r.arrayBuffer()))
  return file
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' })
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`)
  return r.stdout
}

// Entry names in archive order, read by the system tools.
function zipNames(file) {
  return run('unzip', ['-Z1', file]).split('\n').filter(Boolean)
}
function tarNames(file) {
  return run('tar', ['-tf', file]).split('\n').filter(Boolean)
}

const docsTree = ['docs/', 'docs/Movie.MP4', 'docs/a.txt', 'docs/link', 'docs/pic.png', 'docs/sub/', 'docs/sub/b.md']

test('a folder downloads as an archive in each format, named after the folder', async () => {
  const cases = [
    ['', 'docs.zip', 'application/zip'],
    ['zip', 'docs.zip', 'application/zip'],
    ['true', 'docs.zip', 'application/zip'],
    ['tar', 'docs.tar', 'application/octet-stream'],
    ['targz', 'docs.tar.gz', 'application/x-gzip'],
    ['tarxz', 'docs.tar.xz', 'application/octet-stream'],
    ['tarbz2', 'docs.tar.bz2', 'application/octet-stream'],
  ]
  for (const [format, name, type] of cases) {
    const r = await get(`/api/download/docs?format=${format}`)
    assert.equal(r.status, 200, format)
    assert.equal(r.headers.get('content-disposition'), `attachment; filename*=utf-8''${name}`)
    assert.equal(r.headers.get('content-type'), type, format)
    const file = await saveBody(r, name)
    const names = name.endsWith('.zip') ? zipNames(file) : tarNames(file)
    assert.deepEqual(names, docsTree, format)
  }
  assert.equal((await get('/api/download/docs?format=rar')).status, 501)
})

test('archive entries keep contents, modes, times and links', async () => {
  const tar = await saveBody(await get('/api/download/docs?format=targz'), 'docs.tar.gz')
  const listing = run('tar', ['--full-time', '-tvzf', tar])
  assert.match(listing, /-rw-r----- .* 8 2020-01-02 \d\d:04:05 docs\/a\.txt/)
  assert.match(listing, /lrwxrwxrwx .* docs\/link -> a\.txt/)
  assert.equal(run('tar', ['-xzOf', tar, 'docs/sub/b.md']), '# b\n'.repeat(100))

  const zip = await saveBody(await get('/api/download/docs'), 'docs.zip')
  assert.equal(run('unzip', ['-p', zip, 'docs/a.txt']), 'hello a\n')
  run('unzip', ['-tq', zip])
  // Media and archives are stored as they are (the extension in any case), the rest deflated.
  const info = run('zipinfo', [zip])
  assert.match(info, /stor .* docs\/pic\.png/)
  assert.match(info, /stor .* docs\/Movie\.MP4/)
  assert.match(info, /defN .* docs\/sub\/b\.md/)
  assert.match(info, /stor .* docs\/sub\//)
})

test('the scope root is named "archive" and leaves out what the rules hide', async () => {
  const r = await get('/api/download/?format=tar')
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('content-disposition'), "attachment; filename*=utf-8''archive.tar")
  // Streamed: the length is not known beforehand (small archives may still get one from the
  // server's own buffering, this one holds the 64 KiB database).
  assert.equal(r.headers.get('content-length'), null)
  assert.equal(r.headers.get('transfer-encoding'), 'chunked')
  const names = tarNames(await saveBody(r, 'archive.tar'))
  assert.ok(names.includes('./docs/sub/b.md') || names.includes('docs/sub/b.md'), names.join(','))
  assert.ok(names.some((n) => n.endsWith('data.bin')))
  assert.ok(!names.some((n) => n.includes('secret')), names.join(','))
})

test('a "files" list: top-level entries by base name, cleaned paths, rules and bad escapes', async () => {
  const list = (...paths) => encodeURIComponent(paths.map((p) => encodeURI(p)).join(','))
  let r = await get(`/api/download/?format=tar&files=${list('/docs/a.txt', '/a+b.txt', '/docs/sub')}`)
  assert.equal(r.status, 200)
  assert.deepEqual(tarNames(await saveBody(r, 'sel.tar')), ['a.txt', 'a+b.txt', 'sub/', 'sub/b.md'])

  r = await get(`/api/download/?format=tar&files=${list('/my file é.txt')}`)
  assert.deepEqual(tarNames(await saveBody(r, 'u.tar')), ['my file é.txt'])

  // ".." cannot climb out of the request path: this names the scope's own etc.
  r = await get(`/api/download/docs/sub/?format=tar&files=${list('/../../etc')}`)
  assert.equal(r.status, 200)
  const file = await saveBody(r, 'etc.tar')
  assert.deepEqual(tarNames(file), [])
  r = await get(`/api/download/?format=tar&files=${list('/../../etc')}`)
  assert.deepEqual(tarNames(await saveBody(r, 'etc2.tar')), ['etc/', 'etc/inside.txt'])

  assert.equal((await get(`/api/download/?files=${list('/docs/a.txt', '/secret/x.txt')}`)).status, 403)
  assert.equal((await get(`/api/download/?files=${list('/secret')}&format=rar`)).status, 403)
  // A malformed escape is found before the format is looked at.
  assert.equal((await get(`/api/download/?files=${encodeURIComponent('%zz')}&format=rar`)).status, 500)
  assert.equal((await get(`/api/download/?files=${list('/docs/a.txt')}&format=rar`)).status, 501)
})

test('an archive is cut short at a missing path with status 200, and the error is logged', async () => {
  const list = encodeURIComponent('/docs/a.txt,/nope.txt,/data.bin')
  const r = await get(`/api/download/?format=zip&files=${list}`)
  assert.equal(r.status, 200)
  const file = await saveBody(r, 'cut.zip')
  assert.deepEqual(zipNames(file), ['a.txt'])
  run('unzip', ['-tq', file])
  const log = () => server.stdout() + server.stderr()
  for (let i = 0; i < 100 && !log().includes('nope.txt'); i++) await new Promise((res) => setTimeout(res, 20))
  assert.match(log(), /nope\.txt: no such file or directory/)
})

test('single files: disposition, types, ranges, conditionals and HEAD', async () => {
  let r = await get(`/api/download/${encodeURIComponent('my file é.txt')}`)
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('content-disposition'), "attachment; filename*=utf-8''my%20file%20%C3%A9.txt")
  assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8')
  assert.equal(await r.text(), 'spaced')

  for (const [value, want] of [['true', 'inline'], ['1', "attachment; filename*=utf-8''data.bin"], ['', "attachment; filename*=utf-8''data.bin"]]) {
    r = await get(`/api/download/data.bin?inline=${value}`)
    assert.equal(r.headers.get('content-disposition'), want, value)
    await r.arrayBuffer()
  }

  r = await get('/api/download/data.bin', { Range: 'bytes=0-99' })
  assert.equal(r.status, 206)
  assert.equal(r.headers.get('content-range'), 'bytes 0-99/1000')
  assert.deepEqual(Buffer.from(await r.arrayBuffer()), data.subarray(0, 100))
  assert.equal(r.headers.get('etag'), null)
  const modified = r.headers.get('last-modified')
  assert.ok(modified)

  r = await get('/api/download/data.bin', { Range: 'bytes=0-9,990-' })
  assert.equal(r.status, 206)
  assert.match(r.headers.get('content-type'), /^multipart\/byteranges; boundary=/)
  const body = Buffer.from(await r.arrayBuffer()).toString('latin1')
  assert.ok(body.includes('Content-Range: bytes 0-9/1000'))
  assert.ok(body.includes('Content-Range: bytes 990-999/1000'))

  r = await get('/api/download/data.bin', { Range: 'bytes=5000-' })
  assert.equal(r.status, 416)
  await r.arrayBuffer()

  r = await get('/api/download/data.bin', { 'If-Modified-Since': modified })
  assert.equal(r.status, 304)
  r = await get('/api/download/data.bin', { 'If-Unmodified-Since': 'Mon, 01 Jan 2001 00:00:00 GMT' })
  assert.equal(r.status, 412)

  r = await get('/api/download/data.bin', {}, 'HEAD')
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('content-length'), '1000')
  assert.equal((await r.arrayBuffer()).byteLength, 0)

  // Archives are never served in ranges.
  r = await get('/api/download/docs?format=tar', { Range: 'bytes=0-99' })
  assert.equal(r.status, 200)
  assert.ok((await r.arrayBuffer()).byteLength > 100)

  assert.equal((await get('/api/download/missing.txt')).status, 404)
  assert.equal((await get('/api/download/secret/x.txt')).status, 403)
  assert.equal((await server.fetch('/api/download/data.bin')).status, 403)
})

test('checksums: the four algorithms and the error statuses', async () => {
  for (const algo of ['md5', 'sha1', 'sha256', 'sha512']) {
    const r = await get(`/api/checksum/abc?algo=${algo}`)
    assert.equal(r.status, 200, algo)
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8')
    assert.equal(await r.text(), createHash(algo).update('abc').digest('hex'), algo)
  }
  const r = await get('/api/checksum/abc?algo=sha256')
  assert.equal(await r.text(), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')
  for (const [path, status] of [
    ['/api/checksum/abc?algo=crc32', 400],
    ['/api/checksum/abc', 400],
    ['/api/checksum/docs?algo=sha256', 500],
    ['/api/checksum/missing?algo=md5', 404],
    ['/api/checksum/secret/x.txt?algo=md5', 403],
  ]) {
    const res = await get(path)
    assert.equal(res.status, status, path)
    assert.equal(await res.text(), { 400: 'Bad Request\n', 403: 'Forbidden\n', 404: 'Not Found\n', 500: 'Internal Server Error\n' }[status])
  }
})
