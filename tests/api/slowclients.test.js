// Slow and abusive clients: a request head must arrive whole within 60 seconds and stay within
// 64 KiB; bodies, downloads and websockets have no time limit; a crowd of connections that never
// finish their heads does not keep others from being served.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { request } from 'node:http'
import { createHash } from 'node:crypto'
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import WebSocket from 'ws'
import { startServer, tempDir, eventually } from './lib/server.js'

const HEAD_TIMEOUT = 60_000
const HEAD_LIMIT = 64 * 1024
// Long enough that a paused download cannot sit whole in the socket buffers of both ends.
const BIG = 32 * 1024 * 1024

let cwd
let server
let token
let big

// The server starts with a low soft limit on descriptors, as many machines give; it is expected
// to lift it to the hard limit itself.
const lowLimit = ['sh', '-c', 'ulimit -Sn 256 2>/dev/null; exec "$@"', 'sh']

before(async () => {
  cwd = tempDir()
  mkdirSync(join(cwd, 'files'))
  big = Buffer.alloc(BIG)
  for (let i = 0; i < BIG; i += 4) big.writeUInt32LE((i * 2654435761) >>> 0, i)
  writeFileSync(join(cwd, 'files/big.bin'), big)
  writeFileSync(join(cwd, 'files/small.txt'), 'small file\n')
  server = await startServer({ cwd, keepDir: true, launcher: lowLimit })
  token = await server.login()
})
after(() => server.stop())

function processStatus(field) {
  const status = readFileSync(`/proc/${server.proc.pid}/status`, 'utf8')
  return Number(status.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1])
}

function openFileLimits(pid) {
  const limits = readFileSync(`/proc/${pid}/limits`, 'utf8')
  const [, soft, hard] = limits.match(/^Max open files\s+(\S+)\s+(\S+)/m)
  return { soft: Number(soft), hard: Number(hard) }
}

// A raw connection that records everything it receives and when it ended.
function raw() {
  return new Promise((resolve, reject) => {
    const socket = connect(server.port, '127.0.0.1')
    const conn = { socket, opened: 0, received: Buffer.alloc(0) }
    conn.closed = new Promise((done) => {
      const end = () => done(Date.now())
      socket.on('close', end)
    })
    socket.on('data', (d) => { conn.received = Buffer.concat([conn.received, d]) })
    // A reset or a write after the server closed ends the connection like a close does.
    socket.on('error', () => {})
    socket.once('connect', () => {
      conn.opened = Date.now()
      resolve(conn)
    })
    socket.once('error', reject)
  })
}

// Sends a whole request in one piece and returns all the server sent until it closed.
async function exchange(bytes) {
  const conn = await raw()
  conn.socket.write(bytes)
  await conn.closed
  return conn.received.toString('latin1')
}

const statusOf = (answer) => Number(answer.slice(9, 12))
const auth = () => ({ Authorization: `Bearer ${token}` })

// A GET whose head, up to and including its closing blank line, is exactly `size` bytes.
function headOfSize(size, { target = '/', fields = 1 } = {}) {
  const start = `GET ${target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n`
  const fixed = start.length + '\r\n'.length + fields * 'X-Fill-0000: \r\n'.length
  const fill = size - fixed
  assert.ok(fill >= fields, 'head too small for its fields')
  let head = start
  for (let i = 0; i < fields; i++) {
    const share = Math.floor(fill / fields) + (i < fill % fields ? 1 : 0)
    head += `X-Fill-${String(i).padStart(4, '0')}: ${'a'.repeat(share)}\r\n`
  }
  head += '\r\n'
  assert.equal(head.length, size)
  return head
}

describe('slow and abusive clients', { concurrency: true }, () => {
  test('start-up lifts the soft limit on open files to the hard limit', () => {
    const { soft, hard } = openFileLimits(server.proc.pid)
    assert.equal(soft, hard)
  })

  test('a head over 64 KiB is answered 431 and the connection closed', async () => {
    const cases = [
      ['one field, exactly at the limit', headOfSize(HEAD_LIMIT), 200],
      ['one field, one byte over', headOfSize(HEAD_LIMIT + 1), 431],
      ['many small fields at the limit', headOfSize(HEAD_LIMIT, { fields: 1500 }), 200],
      ['many small fields over the limit', headOfSize(HEAD_LIMIT + 1, { fields: 1500 }), 431],
      ['a long request target', `GET /${'x'.repeat(70 * 1024)} HTTP/1.1\r\nHost: t\r\n\r\n`, 431],
      ['a head far over the limit', headOfSize(1024 * 1024), 431],
    ]
    for (const [name, head, want] of cases) {
      const answer = await exchange(head)
      assert.equal(statusOf(answer), want, `${name}: ${answer.slice(0, 60)}`)
      if (want === 431) {
        assert.match(answer, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/, name)
        assert.match(answer, /\r\nConnection: close\r\n/, name)
      }
    }
    // A head over the limit that arrives in pieces is refused as soon as the limit is passed,
    // without waiting for the rest.
    const conn = await raw()
    conn.socket.write(`GET / HTTP/1.1\r\nHost: t\r\nX-Big: ${'b'.repeat(HEAD_LIMIT)}`)
    await conn.closed
    assert.equal(statusOf(conn.received.toString('latin1')), 431)
  })

  test('only heads are timed: a dribbled head and an idle keep-alive connection are closed after ' +
       '60 s; a slow upload, a paused download and an idle websocket go on', { timeout: 150_000 },
  async () => {
    const span = HEAD_TIMEOUT + 6_000
    const every = (ms, fn) => {
      const timer = setInterval(fn, ms)
      return () => clearInterval(timer)
    }
    const wait = (ms) => new Promise((r) => setTimeout(r, ms))

    // A head that never ends, one byte a second.
    const dribbledHead = async () => {
      const conn = await raw()
      conn.socket.write('GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ')
      const stop = every(1000, () => conn.socket.write('a'))
      const closedAt = await conn.closed
      stop()
      return { after: closedAt - conn.opened, received: conn.received.length }
    }

    // Served once, then silent: waiting for the next request is waiting for a head.
    const idleKeepAlive = async () => {
      const conn = await raw()
      conn.socket.write('HEAD / HTTP/1.1\r\nHost: t\r\n\r\n')
      await eventually(() => conn.received.includes('\r\n\r\n'))
      const answeredAt = Date.now()
      const firstAnswer = conn.received.length
      const closedAt = await conn.closed
      return { after: closedAt - answeredAt, extra: conn.received.length - firstAnswer }
    }

    // An upload whose body takes longer than a head may.
    const slowUpload = () => new Promise((resolve, reject) => {
      const pieces = Array.from({ length: span / 1000 }, (_, i) => `piece ${i}\n`)
      const body = pieces.join('')
      const req = request({
        port: server.port,
        host: '127.0.0.1',
        method: 'POST',
        path: '/api/resource/files/slow.txt',
        headers: { ...auth(), 'Content-Length': Buffer.byteLength(body) },
      }, (res) => {
        res.resume()
        res.on('end', () => resolve({ status: res.statusCode, body }))
      })
      req.on('error', reject)
      let i = 0
      const stop = every(1000, () => {
        req.write(pieces[i++])
        if (i === pieces.length) {
          stop()
          req.end()
        }
      })
    })

    // A download read only after the head timeout has passed several times over its length.
    const pausedDownload = () => new Promise((resolve, reject) => {
      const req = request({
        port: server.port,
        host: '127.0.0.1',
        path: '/api/download/files/big.bin',
        headers: auth(),
      }, (res) => {
        const hash = createHash('sha256')
        let length = 0
        res.on('data', (d) => {
          hash.update(d)
          length += d.length
        })
        res.pause()
        setTimeout(() => res.resume(), span)
        res.on('end', () => resolve({ status: res.statusCode, length, sha: hash.digest('hex') }))
        res.on('error', reject)
      })
      req.on('error', reject)
      req.end()
    })

    // A websocket that says nothing for longer than a head may take, then asks.
    const idleWebsocket = () => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/api/search/files/`,
        { headers: { Cookie: `auth=${token}` } })
      const messages = []
      ws.on('open', () => setTimeout(() => ws.send('big'), span))
      ws.on('message', (d) => messages.push(JSON.parse(d.toString())))
      ws.on('close', () => resolve(messages))
      ws.on('error', reject)
    })

    const [head, keepAlive, upload, download, searched] = await Promise.all([
      dribbledHead(), idleKeepAlive(), slowUpload(), pausedDownload(), idleWebsocket(),
    ])

    // The timer runs from when the connection is accepted; the client's clock starts a little
    // later, and a loaded machine may close a little late.
    assert.ok(head.after >= HEAD_TIMEOUT - 1000 && head.after < HEAD_TIMEOUT + 15_000,
      `dribbled head closed after ${head.after} ms`)
    assert.equal(head.received, 0, 'an unfinished head gets no answer')
    assert.ok(keepAlive.after >= HEAD_TIMEOUT - 1000 && keepAlive.after < HEAD_TIMEOUT + 15_000,
      `idle keep-alive connection closed after ${keepAlive.after} ms`)
    assert.equal(keepAlive.extra, 0)

    assert.equal(upload.status, 200)
    assert.equal(readFileSync(join(cwd, 'files/slow.txt'), 'utf8'), upload.body)

    assert.equal(download.status, 200)
    assert.equal(download.length, BIG)
    assert.equal(download.sha, createHash('sha256').update(big).digest('hex'))

    assert.deepEqual(searched, [{ dir: false, path: 'big.bin' }])
  })

  test('1,000 connections dribbling their heads do not keep others from being served',
    { timeout: 50_000 }, async (t) => {
      // Leave room for the database, the log, the listener and the other tests' connections.
      const { soft } = openFileLimits(server.proc.pid)
      const count = Math.min(1000, soft - 100)
      if (count < 1000) t.diagnostic(`open-file limit ${soft}: ${count} connections`)
      const threadsBefore = processStatus('Threads')

      const crowd = []
      for (let i = 0; i < count; i += 100) {
        const batch = Array.from({ length: Math.min(100, count - i) }, () => raw())
        crowd.push(...(await Promise.all(batch)))
      }
      for (const c of crowd) c.socket.write('GET /files/ HTTP/1.1\r\nHost: t\r\nX-Slow: ')
      const stop = setInterval(() => {
        for (const c of crowd) c.socket.write('z')
      }, 1000)
      try {
        // Every one of them is held by the server at once, each by a thread of its own.
        await eventually(() => processStatus('Threads') >= threadsBefore + count,
          { timeout: 30_000 })

        const requests = [
          () => server.fetch('/api/resource/files/', { headers: auth() }),
          () => server.fetch('/api/resource/files/small.txt', { headers: auth() }),
          () => server.fetch('/api/checksum/files/small.txt?algo=md5', { headers: auth() }),
          () => server.fetch('/api/auth/get', {
            method: 'POST', body: JSON.stringify({ username: 'admin', password: 'wexom' }),
          }),
          () => server.fetch('/'),
        ]
        for (const make of requests) {
          const r = await make()
          assert.equal(r.status, 200, r.url)
          await r.arrayBuffer()
        }
        const md5 = await (await requests[2]()).text()
        assert.equal(md5, createHash('md5').update('small file\n').digest('hex'))

        const open = crowd.filter((c) => !c.socket.destroyed && c.received.length === 0)
        assert.equal(open.length, count, 'the waiting connections are neither answered nor dropped')
      } finally {
        clearInterval(stop)
        for (const c of crowd) c.socket.destroy()
      }
      // Their threads end once the clients go away.
      await eventually(() => processStatus('Threads') < threadsBefore + count / 10,
        { timeout: 30_000 })
      assert.doesNotMatch(server.stdout() + server.stderr(), /accept error|cannot start/)
    })
})
