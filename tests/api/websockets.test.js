// Search and command execution over websockets, against the real executable.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, symlinkSync, existsSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import WebSocket from 'ws'
import { startServer, tempDir, editUser, eventually } from './lib/server.js'

let cwd
let tree
let server
let token

const baseUser = (u) => ({
  ...u,
  filesystem: tree,
  allowCommands: true,
  commands: ['echo', 'ls', 'printf', 'sh', 'veldrun-no-such-program'],
  rules: [],
})

// Restarts the server with the admin's stored record changed by `change`.
async function restart(change = (u) => u) {
  if (server) await server.stop()
  editUser(join(cwd, 'veldrun.db'), 1, (u) => change(baseUser(u)))
  server = await startServer({ cwd, keepDir: true })
  token = await server.login()
}

function files(root, list) {
  for (const path of list) {
    mkdirSync(join(root, path, '..'), { recursive: true })
    if (!path.endsWith('/')) writeFileSync(join(root, path), 'x')
  }
}

before(async () => {
  cwd = tempDir()
  tree = join(cwd, 'tree')
  const s = join(tree, 's')
  files(s, [
    'a/report.txt', 'docs/readme.md', 'ReadMe.TXT', 'holiday.png', 'holiday/beach.jpg',
    'holiday/clip.mp4', 'holiday/notes.txt', 'work/beach.jpg', 'Scan.PDF', 'papers/x.pdf',
    'my file.txt', 'my.txt', 'file.md', '.hidden/h', 'secret/plans.txt',
  ])
  symlinkSync(join(s, 'a'), join(s, 'link'))
  mkdirSync(join(tree, 'bin'))
  writeFileSync(join(tree, 'bin', 'twice.sh'), 'echo one\nsleep 1\necho two\n')
  writeFileSync(join(tree, 'bin', 'mixed.sh'), 'echo a\necho b >&2\necho c\n')
  writeFileSync(join(tree, 'bin', 'slow.sh'), 'echo start\nsleep 1\necho end\necho done > marker\n')
  const first = await startServer({ cwd, keepDir: true })
  await first.stop()
  await restart()
})
after(() => server.stop())

// Opens a websocket, sends `sent` once open, and collects what comes back until the server
// closes the connection, or the HTTP answer when the handshake is refused.
function session(route, sent, { origin, auth = true, onMessage } = {}) {
  return new Promise((resolve, reject) => {
    const headers = auth ? { Cookie: `auth=${token}` } : {}
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/api/${route}`, { headers, origin })
    const messages = []
    ws.on('open', () => {
      for (const m of [].concat(sent)) ws.send(m)
    })
    ws.on('message', (data, isBinary) => {
      assert.equal(isBinary, false)
      messages.push(data.toString())
      if (onMessage) onMessage(ws, data.toString())
    })
    ws.on('close', (code) => resolve({ messages, code }))
    ws.on('unexpected-response', (req, res) => {
      let body = ''
      res.on('data', (d) => { body += d })
      res.on('end', () => resolve({ status: res.statusCode, body }))
    })
    ws.on('error', reject)
  })
}

async function hits(dir, query) {
  const r = await session(`search${dir}`, query)
  assert.equal(r.code, 1006, 'the server closes without a close message')
  return r.messages.map((m) => JSON.parse(m))
}

const paths = async (dir, query) => (await hits(dir, query)).map((h) => h.path)

const everything = [
  '', '.hidden', '.hidden/h', 'ReadMe.TXT', 'Scan.PDF', 'a', 'a/report.txt', 'docs', 'docs/readme.md',
  'file.md', 'holiday', 'holiday/beach.jpg', 'holiday/clip.mp4', 'holiday/notes.txt', 'holiday.png',
  'link', 'my file.txt', 'my.txt', 'papers', 'papers/x.pdf', 'secret', 'secret/plans.txt', 'work',
  'work/beach.jpg',
]

test('search: one message per hit, in walk order, with the directory flag', async () => {
  const r = await session('search/s/', 'report')
  assert.deepEqual(r.messages, ['{"dir":false,"path":"a/report.txt"}'])
  const all = await hits('/s/', 'case:sensitive')
  assert.deepEqual(all.map((h) => h.path), everything)
  const dirs = all.filter((h) => h.dir).map((h) => h.path)
  assert.deepEqual(dirs, ['', '.hidden', 'a', 'docs', 'holiday', 'papers', 'secret', 'work'])
  // Empty messages are skipped until the query arrives.
  assert.deepEqual(await paths('/s/docs/', ['', 'type:md']), ['readme.md'])
})

test('search: query table', async () => {
  const cases = [
    ['type:image type:video holiday', ['holiday/beach.jpg', 'holiday/clip.mp4', 'holiday.png']],
    ['type:pdf', ['papers/x.pdf']],
    ['case:insensitive README', ['ReadMe.TXT', 'docs/readme.md']],
    ['README', []],
    ['"my file"', ['my file.txt']],
    ['my file', ['file.md', 'my file.txt', 'my.txt']],
    ['case:insensitive type:pdf', ['Scan.PDF', 'papers/x.pdf']],
    ['link', ['link']],
    ['nothing-like-this', []],
  ]
  for (const [query, want] of cases) assert.deepEqual(await paths('/s/', query), want, query)
})

test('search: the directory stays inside the scope; a missing one gives no hits', async () => {
  const escaped = await paths('/x/..%2F..%2F..%2F..%2F', 'passwd')
  assert.deepEqual(escaped, [])
  assert.deepEqual(await paths('/..%5C..%5C..%5Cetc/', 'passwd'), [])
  const top = await paths('/s/..%2F..%2F', 'case:sensitive')
  assert.equal(top[0], '')
  assert.ok(top.includes('s/a/report.txt'))
  assert.deepEqual(await paths('/s/missing/', 'case:sensitive'), [])
})

test('websocket handshakes: same origin only, authentication, plain requests', async () => {
  const foreign = await session('search/s/', 'report', { origin: 'http://evil.example' })
  assert.equal(foreign.status, 403)
  assert.equal(foreign.body, 'Forbidden\n')
  const same = await session('search/s/', 'report', { origin: `http://127.0.0.1:${server.port}` })
  assert.deepEqual(same.messages, ['{"dir":false,"path":"a/report.txt"}'])
  const anonymous = await session('command/', 'echo hi', { auth: false })
  assert.equal(anonymous.status, 403)
  // Not an upgrade at all: the websocket layer answers for itself.
  const plain = await server.fetch('/api/search/s/', { headers: { Cookie: `auth=${token}` } })
  assert.equal(plain.status, 400)
  assert.notEqual(await plain.text(), 'Bad Request\n')
})

const output = async (dir, line) => {
  const r = await session(`command${dir}`, line)
  assert.equal(r.code, 1006, 'the server closes without a close message')
  return r
}

test('command: runs a listed program in the requested directory', async () => {
  assert.equal((await output('/', 'echo hello world')).messages.join(''), 'hello world\n')
  assert.equal((await output('/s/docs/', 'ls')).messages.join(''), 'readme.md\n')
  // ".." cannot lead the working directory out of the scope.
  assert.equal((await output('/s/..%2F..%2F..%2F', 'ls')).messages.join(''), 'bin\ns\n')
  // Two spaces: an empty argument between.
  assert.equal((await output('/', 'echo  status')).messages.join(''), ' status\n')
})

test('command: refusals', async () => {
  const cases = [
    ['rm -rf a', 'Command not allowed.'],
    ['Echo hi', 'Command not allowed.'],
    ['', 'Command not allowed.'],
    ['veldrun-no-such-program x', 'Command not implemented.'],
  ]
  for (const [line, want] of cases) {
    assert.deepEqual((await output('/s/', line)).messages, [want], line)
  }
  assert.ok(existsSync(join(tree, 's', 'a')))
  await eventually(() => /: 501 Not Implemented/.test(server.stdout() + server.stderr()))
})

test('command: output streams as it is written, both streams in one order', async () => {
  assert.deepEqual((await output('/bin/', 'sh twice.sh')).messages, ['one\n', 'two\n'])
  assert.equal((await output('/bin/', 'sh mixed.sh')).messages.join(''), 'a\nb\nc\n')
  // Bytes that cannot be UTF-8 would make clients drop the connection: they arrive replaced.
  assert.equal((await output('/', 'printf \\377ok\\303\\251')).messages.join(''), '\ufffdok\u00e9')
})

function zombieChildren(pid) {
  const found = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    let stat
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
    } catch {
      continue
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    if (Number(fields[1]) === pid && fields[0] === 'Z') found.push(entry)
  }
  return found
}

test('command: the program runs on when the client leaves, and is reaped', async () => {
  const r = await session('command/bin/', 'sh slow.sh', { onMessage: (ws) => ws.terminate() })
  assert.deepEqual(r.messages, ['start\n'])
  await eventually(() => existsSync(join(tree, 'bin', 'marker')), { timeout: 20000 })
  await eventually(() => zombieChildren(server.proc.pid).length === 0, { timeout: 20000 })
})

test('rules hide hits; commands need the permission flag', async () => {
  await restart((u) => ({
    ...u,
    allowCommands: false,
    rules: [{ regex: false, allow: false, path: '/s/secret', regexp: null }],
  }))
  const all = await paths('/s/', 'case:sensitive')
  assert.deepEqual(all, everything.filter((p) => !p.startsWith('secret')))
  assert.deepEqual((await output('/', 'echo hi')).messages, ['Command not allowed.'])
})
