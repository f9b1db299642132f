import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import {
  mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, symlinkSync, statSync, chmodSync,
  readdirSync, utimesSync,
} from 'node:fs'
import { join } from 'node:path'
import { startServer, tempDir, editDb, editUser } from './lib/server.js'

const hex = (s) => Buffer.from(s, 'utf8').toString('hex')

// Every event runs one script that records what it was told and fails while a marker file
// "fail-<event>" exists beside it, so each test can arm the failures it needs.
const EVENTS = ['before_save', 'after_save', 'before_publish', 'after_publish', 'before_copy',
  'after_copy', 'before_rename', 'after_rename', 'before_upload', 'after_upload', 'before_delete',
  'after_delete']

function writeHook(dir) {
  const hook = join(dir, 'hook.sh')
  writeFileSync(hook, `#!/bin/sh
printf '%s|%s|%s|%s|%s\\n' "$TRIGGER" "$FILE" "\${DESTINATION-unset}" "$USERNAME" "$ROOT" >> "${dir}/events.log"
[ ! -e "${dir}/fail-$TRIGGER" ]
`)
  chmodSync(hook, 0o755)
  return hook
}

function setCommands(dbFile, commands) {
  const prefix = `k ${hex('config')}.${hex('commands')} `
  editDb(dbFile, (text) => text.split('\n')
    .map((line) => (line.startsWith(prefix) ? prefix + hex(JSON.stringify(commands)) : line))
    .join('\n'))
}

// A server whose scope is a fresh directory, with the hook on every event and the administrator's
// record changed by `user` (flags, rules) between the first and the second start.
async function startScoped({ user = (u) => u, args = [], base = '' } = {}) {
  const cwd = tempDir()
  const scope = join(cwd, 'scope')
  mkdirSync(scope)
  const hooks = join(cwd, 'hooks')
  mkdirSync(hooks)
  const hook = writeHook(hooks)
  const allArgs = ['--scope', scope, ...(base ? ['--baseurl', base] : []), ...args]
  const first = await startServer({ cwd, keepDir: true, args: allArgs })
  await first.stop()
  const db = join(cwd, 'veldrun.db')
  setCommands(db, Object.fromEntries(EVENTS.map((e) => [e, [hook]])))
  editUser(db, 1, user)
  const server = await startServer({ cwd, args: allArgs })
  const login = await server.fetch(base + '/api/auth/get',
    { method: 'POST', body: JSON.stringify({ username: 'admin', password: 'wexom' }) })
  assert.equal(login.status, 200)
  const token = await login.text()
  const api = (path, init = {}) => server.fetch(base + '/api/resource' + path,
    { ...init, headers: { Authorization: `Bearer ${token}`, ...(init.headers || {}) } })
  const log = join(hooks, 'events.log')
  return {
    server,
    scope,
    token,
    api,
    at: (...p) => join(scope, ...p),
    // The recorded events since the last call, as [event, FILE, DESTINATION, USERNAME, ROOT].
    takeEvents() {
      if (!existsSync(log)) return []
      const lines = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('|'))
      rmSync(log)
      return lines
    },
    failing(event, on = true) {
      const marker = join(hooks, `fail-${event}`)
      if (on) writeFileSync(marker, '')
      else rmSync(marker, { force: true })
    },
  }
}

const names = (events) => events.map((e) => e[0])

describe('resource API as an administrator', () => {
  let s
  before(async () => { s = await startScoped() })
  after(() => s.server.stop())

  test('a folder listing: key order, embedded listing keys, entry shape', async () => {
    mkdirSync(s.at('shape/sub'), { recursive: true })
    writeFileSync(s.at('shape/a.txt'), 'hi')
    writeFileSync(s.at('shape/b.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47]))
    mkdirSync(s.at('shape/empty'))
    for (const path of ['/shape', '/shape/']) {
      const r = await s.api(path)
      assert.equal(r.status, 200, path)
      assert.equal(r.headers.get('content-type'), 'application/json; charset=utf-8')
      const body = await r.json()
      assert.deepEqual(Object.keys(body), ['kind', 'name', 'size', 'url', 'extension', 'modified',
        'mode', 'isDir', 'path', 'virtualPath', 'type', 'items', 'numDirs', 'numFiles', 'sort',
        'order'])
      assert.equal(body.kind, 'listing')
      assert.equal(body.url, '/files/shape/', path)
      assert.equal(body.virtualPath, path)
      assert.equal(body.path, s.at('shape'))
      assert.equal(body.isDir, true)
      assert.equal(body.type, '')
      assert.deepEqual([body.numDirs, body.numFiles, body.sort, body.order], [2, 2, 'name', 'asc'])
      assert.deepEqual(body.items.map((i) => i.name), ['empty', 'sub', 'a.txt', 'b.png'])
      const [dir, , text, image] = body.items
      assert.deepEqual(Object.keys(text), ['kind', 'name', 'size', 'url', 'extension', 'modified',
        'mode', 'isDir', 'path', 'virtualPath', 'type', 'content'])
      assert.deepEqual(Object.keys(image), Object.keys(text).slice(0, -1))
      assert.equal(text.kind, '')
      assert.equal(text.content, 'hi')
      assert.equal(text.url, '/files/shape/a.txt')
      assert.equal(text.virtualPath, '/shape/a.txt')
      assert.equal(text.path, s.at('shape/a.txt'))
      assert.equal(text.extension, '.txt')
      assert.equal(image.type, 'image')
      assert.equal(dir.url, '/files/shape/empty/')
      assert.equal(dir.extension, '')
      assert.equal(dir.isDir, true)
      assert.equal(dir.mode, 2 ** 31 + (statSync(s.at('shape/empty')).mode & 0o777))
    }
    const empty = await (await s.api('/shape/empty')).json()
    assert.equal(empty.items, null)
    assert.deepEqual([empty.numDirs, empty.numFiles], [0, 0])
  })

  test('a listing far larger than one written piece arrives whole and in order', async () => {
    // About 4,000 entries with long names and text contents make a few megabytes of JSON, which
    // leave the server in many pieces.
    mkdirSync(s.at('many'))
    const names = []
    for (let i = 0; i < 4000; i++) {
      const name = `entry ${String(i).padStart(4, '0')} ${'x'.repeat(200)}.md`
      names.push(name)
      writeFileSync(s.at(`many/${name}`), `# ${i}\n`)
    }
    const body = await (await s.api('/many/')).json()
    assert.equal(body.numFiles, 4000)
    assert.deepEqual(body.items.map((i) => i.name), names)
    assert.deepEqual(body.items.map((i) => i.content), names.map((_, i) => `# ${i}\n`))
    assert.equal(body.order, 'asc')
  })

  test('names with spaces and "?" are escaped in URLs both ways', async () => {
    mkdirSync(s.at('my docs'))
    writeFileSync(s.at('my docs', 'a b?.txt'), 'text')
    const listing = await (await s.api('/my%20docs/')).json()
    assert.equal(listing.url, '/files/my%20docs/')
    assert.equal(listing.items[0].url, '/files/my%20docs/a%20b%3F.txt')
    const r = await s.api('/my%20docs/a%20b%3F.txt')
    assert.equal(r.status, 200)
    const file = await r.json()
    assert.equal(file.url, '/files/my%20docs/a%20b%3F.txt')
    assert.equal(file.name, 'a b?.txt')
    assert.equal(file.kind, 'editor')
    assert.equal(file.content, 'text')
  })

  test('links are listed as their targets; dangling links as themselves', async () => {
    mkdirSync(s.at('links'))
    mkdirSync(s.at('target-dir'))
    symlinkSync(s.at('target-dir'), s.at('links/to-dir'))
    symlinkSync(s.at('nowhere'), s.at('links/dangling'))
    const body = await (await s.api('/links/')).json()
    assert.deepEqual([body.numDirs, body.numFiles], [1, 1])
    const byName = Object.fromEntries(body.items.map((i) => [i.name, i]))
    assert.equal(byName['to-dir'].isDir, true)
    assert.equal(byName['to-dir'].url, '/files/links/to-dir/')
    assert.equal(byName.dangling.isDir, false)
    assert.equal(byName.dangling.url, '/files/links/dangling')
    assert.ok(byName.dangling.mode & 2 ** 27, 'the link bit is set')
  })

  test('sort choice: query over cookies over defaults, only known values stored', async () => {
    mkdirSync(s.at('sorting/dir'), { recursive: true })
    writeFileSync(s.at('sorting/file2'), 'x'.repeat(10))
    writeFileSync(s.at('sorting/file10'), 'x'.repeat(30))
    writeFileSync(s.at('sorting/big'), 'x'.repeat(5000))
    utimesSync(s.at('sorting/big'), 1000, 1000)
    utimesSync(s.at('sorting/file2'), 3000, 3000)
    utimesSync(s.at('sorting/file10'), 2000, 2000)
    utimesSync(s.at('sorting/dir'), 4000, 4000)
    const list = async (query = '', cookie) => {
      const r = await s.api('/sorting/' + query, cookie ? { headers: { Cookie: cookie } } : {})
      assert.equal(r.status, 200)
      const body = await r.json()
      return { cookies: r.headers.getSetCookie(), sort: body.sort, order: body.order,
        names: body.items.map((i) => i.name) }
    }
    const cookie = (name, value) => `${name}=${value}; Path=/; Max-Age=31536000`
    const cases = [
      ['', undefined, 'name', 'asc', ['dir', 'big', 'file10', 'file2'],
        [cookie('sort', 'name'), cookie('order', 'asc')]],
      ['?sort=size&order=desc', undefined, 'size', 'desc', ['big', 'file10', 'file2', 'dir'],
        [cookie('sort', 'size'), cookie('order', 'desc')]],
      ['', 'sort=size; order=desc', 'size', 'desc', ['big', 'file10', 'file2', 'dir'],
        [cookie('sort', 'size'), cookie('order', 'desc')]],
      ['?sort=size', 'sort=name; order=desc', 'size', 'desc', ['big', 'file10', 'file2', 'dir'],
        [cookie('sort', 'size'), cookie('order', 'desc')]],
      ['?sort=modified', 'sort=size; order=asc', 'modified', 'asc', ['big', 'file10', 'file2', 'dir'],
        [cookie('order', 'asc')]],
      ['?sort=modified&order=desc', undefined, 'modified', 'desc', ['dir', 'file2', 'file10', 'big'],
        [cookie('order', 'desc')]],
      ['?order=sideways', 'sort=size', 'size', 'sideways', ['dir', 'file2', 'file10', 'big'],
        [cookie('sort', 'size')]],
    ]
    for (const [query, sent, sort, order, expected, cookies] of cases) {
      const got = await list(query, sent)
      assert.deepEqual(got, { cookies, sort, order, names: expected }, `${query} / ${sent}`)
    }
  })

  test('missing paths, unknown methods', async () => {
    assert.equal((await s.api('/no/such/thing')).status, 404)
    assert.equal(await (await s.api('/no/such/thing')).text(), 'Not Found\n')
    assert.equal((await s.api('/', { method: 'PROPFIND' })).status, 501)
  })

  test('an upload streams to disk: memory stays flat for a large body', async () => {
    const hwm = () => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${s.server.proc.pid}/status`, 'utf8'))[1]) * 1024
    const size = 96 * 1024 * 1024
    const before = hwm()
    const chunk = Buffer.alloc(1024 * 1024, 'v')
    let sent = 0
    const body = new ReadableStream({
      pull(controller) {
        if (sent >= size) return controller.close()
        sent += chunk.length
        controller.enqueue(chunk)
      },
    })
    const r = await s.api('/large.bin', { method: 'POST', body, duplex: 'half' })
    assert.equal(r.status, 200)
    assert.equal(statSync(s.at('large.bin')).size, size)
    assert.ok(hwm() - before < size / 3, `peak memory grew by ${hwm() - before} bytes`)
    rmSync(s.at('large.bin'))
    s.takeEvents()
  })

  test('POST: creation, 409 without override, override, folders with parents', async () => {
    s.takeEvents()
    let r = await s.api('/posted.txt', { method: 'POST', body: 'one' })
    assert.equal(r.status, 200)
    assert.equal(await r.text(), '')
    assert.deepEqual(s.takeEvents(), [
      ['before_upload', '/posted.txt', 'unset', 'admin', s.scope],
      ['after_upload', '/posted.txt', 'unset', 'admin', s.scope],
    ])
    r = await s.api('/posted.txt', { method: 'POST', body: 'two' })
    assert.equal(r.status, 409)
    assert.equal(await r.text(), 'Conflict\n')
    assert.equal(readFileSync(s.at('posted.txt'), 'utf8'), 'one')
    assert.deepEqual(s.takeEvents(), [])
    r = await s.api('/posted.txt', { method: 'POST', body: 'three', headers: { Action: 'override' } })
    assert.equal(r.status, 200)
    assert.equal(readFileSync(s.at('posted.txt'), 'utf8'), 'three')

    for (let i = 0; i < 2; i++) {
      r = await s.api('/new/dir/', { method: 'POST' })
      assert.equal(r.status, 200, `attempt ${i}`)
    }
    const mode = statSync(s.at('new/dir')).mode & 0o777
    assert.equal(mode, 0o776 & ~process.umask())
    assert.deepEqual(names(s.takeEvents()), ['before_upload', 'after_upload'])
  })

  test('a refused upload still reads the rest of its body, keeping the connection usable', async () => {
    const body = Buffer.alloc(2 * 1024 * 1024, 'b')
    const token = s.token
    const text = await new Promise((resolve, reject) => {
      const socket = connect(s.server.port, '127.0.0.1')
      let got = ''
      socket.on('data', (d) => { got += d.toString('latin1') })
      socket.on('end', () => resolve(got))
      socket.on('error', reject)
      socket.write(`POST /api/resource/posted.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nContent-Length: ${body.length}\r\n\r\n`)
      socket.write(body)
      socket.write(`GET /api/resource/posted.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nConnection: close\r\n\r\n`)
    })
    const statuses = [...text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => m[1])
    assert.deepEqual(statuses, ['409', '200'])
  })

  test('PUT: event order and environment, the ETag of a 5-byte save', async () => {
    writeFileSync(s.at('saved.txt'), 'old')
    s.takeEvents()
    const r = await s.api('/saved.txt', { method: 'PUT', body: 'hello' })
    assert.equal(r.status, 200)
    assert.equal(readFileSync(s.at('saved.txt'), 'utf8'), 'hello')
    const st = statSync(s.at('saved.txt'), { bigint: true })
    assert.equal(r.headers.get('etag'), `"${st.mtimeNs.toString(16)}5"`)
    const real = s.at('saved.txt')
    assert.deepEqual(s.takeEvents(), [
      ['before_save', real, 'unset', 'admin', s.scope],
      ['before_upload', '/saved.txt', 'unset', 'admin', s.scope],
      ['after_upload', '/saved.txt', 'unset', 'admin', s.scope],
      ['after_save', real, 'unset', 'admin', s.scope],
    ])
  })

  test('PUT on a folder path answers 405 after "before_save"', async () => {
    s.takeEvents()
    const r = await s.api('/x/', { method: 'PUT', body: 'data' })
    assert.equal(r.status, 405)
    assert.deepEqual(s.takeEvents(), [['before_save', s.at('x'), 'unset', 'admin', s.scope]])
    assert.equal(existsSync(s.at('x')), false)
  })

  test('failing event commands: before_save vetoes, after_ events answer 500 but keep the change', async () => {
    writeFileSync(s.at('guarded.txt'), 'keep me')
    s.takeEvents()
    s.failing('before_save')
    try {
      let r = await s.api('/guarded.txt', { method: 'PUT', body: 'overwrite' })
      assert.equal(r.status, 500)
      assert.equal(readFileSync(s.at('guarded.txt'), 'utf8'), 'keep me')
      assert.deepEqual(names(s.takeEvents()), ['before_save'])
      // A creating upload raises no save events, so it is not stopped.
      r = await s.api('/fresh.txt', { method: 'POST', body: 'new' })
      assert.equal(r.status, 200)
      assert.equal(readFileSync(s.at('fresh.txt'), 'utf8'), 'new')
    } finally {
      s.failing('before_save', false)
    }

    s.failing('before_upload')
    try {
      const r = await s.api('/guarded.txt', { method: 'PUT', body: 'overwrite' })
      assert.equal(r.status, 500)
      assert.equal(readFileSync(s.at('guarded.txt'), 'utf8'), 'keep me')
      assert.deepEqual(names(s.takeEvents()).slice(-2), ['before_save', 'before_upload'])
    } finally {
      s.failing('before_upload', false)
    }

    s.failing('after_upload')
    try {
      const r = await s.api('/guarded.txt', { method: 'PUT', body: 'changed' })
      assert.equal(r.status, 500)
      assert.equal(readFileSync(s.at('guarded.txt'), 'utf8'), 'changed')
      // The save did not answer 200, so "after_save" does not run.
      assert.deepEqual(names(s.takeEvents()), ['before_save', 'before_upload', 'after_upload'])
    } finally {
      s.failing('after_upload', false)
    }

    s.failing('after_delete')
    try {
      const r = await s.api('/guarded.txt', { method: 'DELETE' })
      assert.equal(r.status, 500)
      assert.equal(existsSync(s.at('guarded.txt')), false)
    } finally {
      s.failing('after_delete', false)
    }
    s.failing('before_delete')
    try {
      writeFileSync(s.at('guarded.txt'), 'again')
      const r = await s.api('/guarded.txt', { method: 'DELETE' })
      assert.equal(r.status, 500)
      assert.equal(existsSync(s.at('guarded.txt')), true)
    } finally {
      s.failing('before_delete', false)
    }
  })

  test('PATCH: decoded destinations, copy and rename with their events', async () => {
    const cases = [
      ['rename with %20', 'r1.txt', '/a%20b.txt', undefined, 'a b.txt'],
      ['rename with +', 'r2.txt', '/c+d.txt', undefined, 'c d.txt'],
      ['copy with %2B', 'r3.txt', '/e%2Bf.txt', 'copy', 'e+f.txt'],
    ]
    for (const [name, source, destination, action, target] of cases) {
      writeFileSync(s.at(source), name)
      s.takeEvents()
      const headers = { Destination: destination, ...(action ? { Action: action } : {}) }
      const r = await s.api('/' + source, { method: 'PATCH', headers })
      assert.equal(r.status, 200, name)
      assert.equal(readFileSync(s.at(target), 'utf8'), name)
      assert.equal(existsSync(s.at(source)), action === 'copy', name)
      const kind = action === 'copy' ? 'copy' : 'rename'
      assert.deepEqual(s.takeEvents(), [
        [`before_${kind}`, '/' + source, '/' + target, 'admin', s.scope],
        [`after_${kind}`, '/' + source, '/' + target, 'admin', s.scope],
      ], name)
    }

    mkdirSync(s.at('tree/inner'), { recursive: true })
    writeFileSync(s.at('tree/inner/leaf.txt'), 'leaf')
    const r = await s.api('/tree', { method: 'PATCH', headers: { Destination: '/tree2', Action: 'copy' } })
    assert.equal(r.status, 200)
    assert.equal(readFileSync(s.at('tree2/inner/leaf.txt'), 'utf8'), 'leaf')
  })

  test('PATCH failures: the scope root, a missing source still raises after_copy', async () => {
    writeFileSync(s.at('p.txt'), 'p')
    const patch = (path, headers) => s.api(path, { method: 'PATCH', headers })
    assert.equal((await patch('/p.txt', { Destination: '/' })).status, 403)
    assert.equal((await patch('/', { Destination: '/elsewhere' })).status, 403)
    s.takeEvents()
    let r = await patch('/missing.txt', { Destination: '/m2.txt', Action: 'copy' })
    assert.equal(r.status, 410)
    assert.deepEqual(names(s.takeEvents()), ['before_copy', 'after_copy'])
    r = await patch('/missing.txt', { Destination: '/m2.txt' })
    assert.equal(r.status, 410)
    assert.deepEqual(names(s.takeEvents()), ['before_rename', 'after_rename'])

    s.failing('after_copy')
    try {
      r = await patch('/p.txt', { Destination: '/p-copy.txt', Action: 'copy' })
      assert.equal(r.status, 500)
      assert.equal(readFileSync(s.at('p-copy.txt'), 'utf8'), 'p')
    } finally {
      s.failing('after_copy', false)
    }
    s.failing('before_rename')
    try {
      r = await patch('/p.txt', { Destination: '/p-moved.txt' })
      assert.equal(r.status, 500)
      assert.equal(existsSync(s.at('p.txt')), true)
      assert.equal(existsSync(s.at('p-moved.txt')), false)
    } finally {
      s.failing('before_rename', false)
    }
  })

  test('DELETE: a missing path counts as removed, the root is refused', async () => {
    s.takeEvents()
    let r = await s.api('/not-there', { method: 'DELETE' })
    assert.equal(r.status, 200)
    assert.deepEqual(s.takeEvents(), [
      ['before_delete', '/not-there', 'unset', 'admin', s.scope],
      ['after_delete', '/not-there', 'unset', 'admin', s.scope],
    ])
    mkdirSync(s.at('doomed/deep'), { recursive: true })
    writeFileSync(s.at('doomed/deep/f'), 'f')
    r = await s.api('/doomed', { method: 'DELETE' })
    assert.equal(r.status, 200)
    assert.equal(existsSync(s.at('doomed')), false)
    for (const path of ['/', '/./', '/doomed/..']) {
      r = await s.api(path, { method: 'DELETE' })
      assert.equal(r.status, 403, path)
    }
    assert.ok(readdirSync(s.scope).length > 0)
  })

  test('bounded text loading: an oversized text file is a blob, a listing stops loading at its budget', async () => {
    mkdirSync(s.at('logs'))
    writeFileSync(s.at('logs/huge.txt'), Buffer.alloc(10 * 1024 * 1024 + 1, 'h'))
    let body = await (await s.api('/logs/huge.txt')).json()
    assert.equal(body.type, 'blob')
    assert.equal(body.kind, 'preview')
    assert.equal('content' in body, false)
    rmSync(s.at('logs/huge.txt'))

    writeFileSync(s.at('logs/limit.txt'), Buffer.alloc(10 * 1024 * 1024, 'l'))
    body = await (await s.api('/logs/limit.txt')).json()
    assert.equal(body.type, 'text')
    assert.equal(body.content.length, 10 * 1024 * 1024)
    rmSync(s.at('logs/limit.txt'))

    const nine = Buffer.alloc(9 * 1024 * 1024, 'n')
    for (const n of [1, 2, 3, 4]) writeFileSync(s.at(`logs/part${n}.txt`), nine)
    body = await (await s.api('/logs/')).json()
    assert.equal(body.items.length, 4)
    assert.ok(body.items.every((i) => i.type === 'text'))
    assert.equal(body.items.filter((i) => 'content' in i).length, 3)
  })
})

describe('resource API with restricted rights', () => {
  test('without "allowNew": uploads and folder creation are refused, saves are not', async () => {
    const s = await startScoped({ user: (u) => ({ ...u, allowNew: false }) })
    try {
      writeFileSync(s.at('kept.txt'), 'kept')
      assert.equal((await s.api('/nope.txt', { method: 'POST', body: 'x' })).status, 403)
      assert.equal((await s.api('/nope/', { method: 'POST' })).status, 403)
      assert.equal(existsSync(s.at('nope.txt')) || existsSync(s.at('nope')), false)
      assert.equal((await s.api('/kept.txt', { method: 'PUT', body: 'edited' })).status, 200)
      assert.equal(readFileSync(s.at('kept.txt'), 'utf8'), 'edited')
    } finally {
      await s.server.stop()
    }
  })

  test('without "allowEdit", with a deny rule: previews, 403s, "before_save" still runs', async () => {
    const s = await startScoped({
      user: (u) => ({ ...u, allowEdit: false, rules: [{ regex: false, allow: false, path: '/secret', regexp: null }] }),
      base: '/vd',
    })
    const { api } = s
    try {
      writeFileSync(s.at('note.txt'), 'read only')
      mkdirSync(s.at('secret'))
      mkdirSync(s.at('public'))
      s.takeEvents()

      let r = await api('/note.txt')
      const note = await r.json()
      assert.equal(note.kind, 'preview')
      assert.equal(note.content, 'read only')

      r = await api('/note.txt', { method: 'PUT', body: 'changed' })
      assert.equal(r.status, 403)
      assert.equal(readFileSync(s.at('note.txt'), 'utf8'), 'read only')
      assert.deepEqual(names(s.takeEvents()), ['before_save'])

      for (const [method, headers] of [['PATCH', { Destination: '/moved.txt' }], ['DELETE', {}]]) {
        r = await api('/note.txt', { method, headers })
        assert.equal(r.status, 403, method)
      }
      assert.equal(existsSync(s.at('note.txt')), true)
      assert.deepEqual(s.takeEvents(), [])

      // The uploads that "allowNew" permits still work.
      assert.equal((await api('/created.txt', { method: 'POST', body: 'c' })).status, 200)

      // The listing hides the denied folder and the cookies live under the root URL.
      r = await api('/')
      const root = await r.json()
      assert.equal(root.items.some((i) => i.name === 'secret'), false)
      assert.deepEqual(r.headers.getSetCookie(), ['sort=name; Path=/vd; Max-Age=31536000', 'order=asc; Path=/vd; Max-Age=31536000'])
    } finally {
      await s.server.stop()
    }
  })

  test('a destination the rules deny is refused, also when reached through ".."', async () => {
    const s = await startScoped({
      user: (u) => ({ ...u, rules: [{ regex: false, allow: false, path: '/secret', regexp: null }] }),
    })
    try {
      mkdirSync(s.at('secret'))
      mkdirSync(s.at('public'))
      writeFileSync(s.at('public/f.txt'), 'f')
      for (const destination of ['/secret/f.txt', '/public/../secret/f.txt', '/public%2F..%2Fsecret%2Ff.txt']) {
        for (const action of [undefined, 'copy']) {
          const headers = { Destination: destination, ...(action ? { Action: action } : {}) }
          const r = await s.api('/public/f.txt', { method: 'PATCH', headers })
          assert.equal(r.status, 403, `${destination} ${action}`)
        }
      }
      assert.deepEqual(readdirSync(s.at('secret')), [])
      assert.deepEqual(s.takeEvents(), [])
      const r = await s.api('/public/f.txt', { method: 'PATCH', headers: { Destination: '/public/g.txt' } })
      assert.equal(r.status, 200)
    } finally {
      await s.server.stop()
    }
  })
})
