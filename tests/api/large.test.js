// A file of more than 4 GiB uploaded and downloaded again through the API, streamed from and to
// this test (nothing here holds more than one 1 MiB block), checked by size and SHA-256, while the
// server's peak resident memory (VmHWM) stays small.
//
// Long: about a minute on a Release build, several on the Debug+ASan build. It needs about 5 GiB
// free in the temporary directory and is skipped, saying so, when there is less. Run it alone:
//   VELDRUN_BIN=$PWD/build/debug/cmd/veldrun/veldrun node --test tests/api/large.test.js
// or against a Release build (`make release`), where the bound applies to VmHWM as it stands:
//   VELDRUN_LARGE_BIN=$PWD/build/release/cmd/veldrun/veldrun node --test tests/api/large.test.js
//
// What is measured. A Release server's VmHWM must stay under 64 MiB. An AddressSanitizer build
// carries a large fixed share (shadow memory, the runtime's own tables, a bigger binary: about
// 90 MiB idle), so there the bound applies to the growth of VmHWM over the idle server, with the
// allocator's quarantine of freed memory capped at 8 MiB (ASAN_OPTIONS quarantine_size_mb) so that
// it does not hide or mimic a leak. A body held whole in memory, or an unbounded queue of chunks,
// breaks either bound by gigabytes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { request } from 'node:http'
import { createHash, randomBytes } from 'node:crypto'
import { readFileSync, statSync, statfsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Readable } from 'node:stream'
import { startServer, tempDir } from './lib/server.js'

const MiB = 1 << 20
const SIZE = 4 * 1024 * MiB + 12345 // past 2^32, and not a whole number of blocks
const LIMIT = 64 * MiB

function freeBytes(dir) {
  const s = statfsSync(dir)
  return s.bavail * s.bsize
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) * 1024
  return { hwm: kb('VmHWM'), rss: kb('VmRSS') }
}

// SIZE bytes made from one random block, each block stamped with its number so that a block sent
// twice or out of place changes the checksum.
function generated(hash) {
  const base = randomBytes(MiB)
  let sent = 0
  return new Readable({
    read() {
      if (sent >= SIZE) return this.push(null)
      const n = Math.min(MiB, SIZE - sent)
      const block = Buffer.from(base.subarray(0, n))
      block.writeUInt32BE((sent / MiB) >>> 0, 0)
      hash.update(block)
      sent += n
      this.push(block)
    },
  })
}

function send(server, token, method, path, { body, length, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port: server.port,
        method,
        path,
        headers: { Authorization: `Bearer ${token}`, ...(length !== undefined ? { 'Content-Length': length } : {}), ...headers },
      },
      resolve,
    )
    req.on('error', reject)
    if (body) body.on('error', reject).pipe(req)
    else req.end()
  })
}

// Streams a response through a hash; answers its byte count and digest.
async function drain(res) {
  const hash = createHash('sha256')
  let bytes = 0
  for await (const chunk of res) {
    bytes += chunk.length
    hash.update(chunk)
  }
  return { bytes, digest: hash.digest('hex') }
}

const room = freeBytes(tmpdir())
const needed = SIZE + 1024 * MiB
const skip = room < needed
  ? `needs ${Math.ceil(needed / MiB)} MiB free in ${tmpdir()}, has ${Math.floor(room / MiB)} MiB`
  : false

test('a file past 4 GiB goes up and comes down whole while the server stays small', { skip }, async (t) => {
  const cwd = tempDir('veldrun-large-')
  const asanOptions = ['quarantine_size_mb=8', process.env.ASAN_OPTIONS].filter(Boolean).join(':')
  const server = await startServer({
    cwd,
    env: { ...process.env, ASAN_OPTIONS: asanOptions },
    ...(process.env.VELDRUN_LARGE_BIN ? { bin: process.env.VELDRUN_LARGE_BIN } : {}),
  })
  try {
    const pid = server.proc.pid
    const asan = readFileSync(`/proc/${pid}/maps`, 'utf8').includes('libasan')
    const token = await server.login()
    const idle = memory(pid)

    const sent = createHash('sha256')
    const started = Date.now()
    let res = await send(server, token, 'POST', '/api/resource/big.bin', { body: generated(sent), length: SIZE })
    assert.equal(res.statusCode, 200, await drain(res).then(() => `upload answered ${res.statusCode}`))
    await drain(res)
    const digest = sent.digest('hex')
    assert.equal(statSync(join(cwd, 'big.bin')).size, SIZE)
    const uploaded = Date.now()

    res = await send(server, token, 'GET', '/api/download/big.bin')
    assert.equal(res.statusCode, 200)
    assert.equal(res.headers['content-length'], String(SIZE))
    const got = await drain(res)
    assert.equal(got.bytes, SIZE)
    assert.equal(got.digest, digest)
    const downloaded = Date.now()

    // The server's own checksum reads the same file through its streaming digest.
    res = await send(server, token, 'GET', '/api/checksum/big.bin?algo=sha256')
    assert.equal(res.statusCode, 200)
    let text = ''
    for await (const chunk of res) text += chunk
    assert.equal(text, digest)

    const peak = memory(pid)
    const grown = peak.hwm - idle.hwm
    t.diagnostic(
      `${asan ? 'ASan build' : 'plain build'}: VmHWM idle ${(idle.hwm / MiB).toFixed(1)} MiB, ` +
        `peak ${(peak.hwm / MiB).toFixed(1)} MiB (+${(grown / MiB).toFixed(1)} MiB); ` +
        `upload ${((uploaded - started) / 1000).toFixed(1)} s, download ${((downloaded - uploaded) / 1000).toFixed(1)} s`,
    )
    if (asan) {
      assert.ok(grown < LIMIT, `VmHWM grew by ${(grown / MiB).toFixed(1)} MiB during the transfers`)
    } else {
      assert.ok(peak.hwm < LIMIT, `VmHWM reached ${(peak.hwm / MiB).toFixed(1)} MiB`)
    }
  } finally {
    await server.stop()
    rmSync(cwd, { recursive: true, force: true })
  }
})
