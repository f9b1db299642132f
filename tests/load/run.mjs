// Puts the real executable under a mixed load with wrk and checks that it holds up: no failed
// request, no unexpected line in its log, and resident memory at the end within 20% of what it
// was once the load had settled in.
//
//   node tests/load/run.mjs [--seconds 60] [--connections 256] [--threads 2]
//
// The executable is VELDRUN_BIN (default build/debug). The settled value is read 10 seconds into
// a 60-second run; shorter runs read it at the same share of their length (2.5 s of 15 s); and in
// any case not before the server holds the most connections it reaches. The end value is the
// last one read before wrk's time is up.
// Requests per second and memory are printed for information only: they are not checked. Resident
// memory is judged only for an executable without AddressSanitizer, whose allocator holds freed
// memory back by design.
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import { startServer, tempDir, BIN } from '../api/lib/server.js'

const here = dirname(fileURLToPath(import.meta.url))
const sanitized = /libasan/.test(spawnSync('ldd', [BIN], { encoding: 'utf8' }).stdout || '')
const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: process.env.LOAD_SECONDS || '15' },
    connections: { type: 'string', default: '256' },
    threads: { type: 'string', default: '2' },
    // How long one request may take before wrk counts it as timed out.
    timeout: { type: 'string', default: '30' },
  },
})
const seconds = Number(values.seconds)
const settledAt = (10 / 60) * seconds
const allowedGrowth = 0.2

// The mix only asks for what exists and is allowed, so the server has nothing to log while the
// load runs. When wrk's time is up it drops its connections with requests still in flight; the
// server then logs the failed write of each answer cut off (and, for a JSON answer, the 500 the
// handler returns for it). Those lines are expected from the last second of the run on.
const cutOffLines = [/ write response: (Broken pipe|Connection reset by peer)$/,
  / 500 Internal Server Error$/]
const logTime = (line) => {
  const m = line.match(/^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d) /)
  return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() : NaN
}

// A few hundred files and folders: 30 folders of 4 files and 2 subfolders of 3 files each, with
// sizes from a few hundred bytes to 256 KiB, and names that need escaping now and then.
function layTree(root) {
  const lines = []
  const escape = (path) => path.split('/').map(encodeURIComponent).join('/')
  const file = (path, size, seed) => {
    const data = Buffer.alloc(size)
    for (let i = 0; i < size; i++) data[i] = 32 + ((i * 31 + seed * 17) % 95)
    writeFileSync(join(root, path), data)
    lines.push(`f /${escape(path)}`)
  }
  let seed = 0
  for (let d = 0; d < 30; d++) {
    const dir = d % 7 === 0 ? `folder ${d}` : `d${d}`
    mkdirSync(join(root, dir))
    lines.push(`d /${escape(dir)}/`)
    for (let f = 0; f < 4; f++) {
      const size = ++seed % 10 === 0 ? 256 * 1024 : 300 + (seed * 997) % 8000
      file(`${dir}/file${f}.${['txt', 'md', 'bin', 'json'][f]}`, size, seed)
    }
    for (let s = 0; s < 2; s++) {
      const sub = `${dir}/sub${s}`
      mkdirSync(join(root, sub))
      lines.push(`d /${escape(sub)}/`)
      for (let f = 0; f < 3; f++) file(`${sub}/item${f}.txt`, 200 + ++seed * 13 % 4000, seed)
    }
  }
  mkdirSync(join(root, 'uploads'))
  lines.push('d /uploads/')
  return lines
}

function processStatus(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1])
  return { kib: field('VmRSS'), threads: field('Threads') }
}

// Resident memory by kind of mapping (thread stacks, other anonymous memory, files), for tracing.
function mapsSummary(pid) {
  const out = { stack: 0, anon: 0, heap: 0, file: 0 }
  let kind = null
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const m = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/)
    if (m) {
      const kib = (parseInt(m[2], 16) - parseInt(m[1], 16)) / 1024
      kind = m[3] === '[heap]' ? 'heap' : m[3] ? 'file' : kib >= 8180 && kib <= 8200 ? 'stack' : 'anon'
    } else if (line.startsWith('Rss:')) {
      out[kind] += Number(line.split(/\s+/)[1])
    }
  }
  return Object.entries(out).map(([k, v]) => `${k}=${(v / 1024).toFixed(1)}`).join(',')
}

async function eventually(check, ms) {
  const end = Date.now() + ms
  while (!check()) {
    if (Date.now() > end) return false
    await new Promise((resolve) => setTimeout(resolve, 250))
  }
  return true
}

// wrk's own summary and the status counts the script prints at the end.
function parseWrk(out) {
  const num = (re) => Number((out.match(re) || [])[1] || 0)
  const errors = out.match(
    /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/) || [0, 0, 0, 0, 0]
  const statuses = {}
  for (const [, status, count] of ((out.match(/^statuses: (.*)$/m) || [])[1] || '')
    .matchAll(/(\d+)=(\d+)/g)) {
    statuses[status] = Number(count)
  }
  return {
    requests: num(/(\d+) requests in/),
    perSecond: num(/Requests\/sec:\s+([\d.]+)/),
    non2xx3xx: num(/Non-2xx or 3xx responses: (\d+)/),
    socket: { connect: +errors[1], read: +errors[2], write: +errors[3], timeout: +errors[4] },
    statuses,
  }
}

async function main() {
  const cwd = tempDir('veldrun-load-')
  const paths = join(cwd, 'paths.txt')
  // A sanitized build holds freed memory back in a quarantine of up to 256 MiB to catch uses
  // after free; a smaller one keeps its footprint down on a shared test machine.
  const env = { ...process.env }
  if (!/quarantine_size_mb/.test(env.ASAN_OPTIONS || '')) {
    env.ASAN_OPTIONS = [env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':')
  }
  const server = await startServer({ cwd, env })
  const failures = []
  let loadEnded = Infinity
  try {
    writeFileSync(paths, layTree(cwd).join('\n') + '\n')
    const token = await server.login()
    const pid = server.proc.pid

    const threadsBefore = processStatus(pid).threads
    const wrk = spawn('wrk', [
      `-t${values.threads}`, `-c${values.connections}`, `-d${seconds}s`,
      `--timeout`, `${values.timeout}s`, '--latency', '-s', join(here, 'mix.lua'), server.url,
    ], {
      env: { ...process.env, VELDRUN_TOKEN: token, LOAD_PATHS: paths },
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    // Interrupted, the run takes wrk and the server down with it.
    for (const signal of ['SIGINT', 'SIGTERM']) {
      process.on(signal, () => {
        wrk.kill('SIGKILL')
        server.proc.kill('SIGKILL')
        process.exit(130)
      })
    }
    let out = ''
    wrk.stdout.on('data', (d) => { out += d })
    const finished = new Promise((resolve) => wrk.on('exit', resolve))

    const started = Date.now()
    const samples = []
    const sampler = setInterval(() => {
      samples.push({ at: (Date.now() - started) / 1000, ...processStatus(pid),
        ...(process.env.LOAD_TRACE ? { maps: mapsSummary(pid) } : {}) })
    }, 250)
    loadEnded = started + seconds * 1000
    const code = await finished
    clearInterval(sampler)
    if (code !== 0) failures.push(`wrk exited with ${code}`)

    process.stdout.write(out)
    const result = parseWrk(out)
    // Each connection has a thread of its own, and a thread's first request brings its stack and
    // allocator caches in: memory has not settled before the server holds every connection,
    // which a slow (sanitized) build on a busy machine may take longer than the nominal point.
    const most = Math.max(...samples.filter((s) => s.at <= seconds).map((s) => s.threads))
    const full = samples.find((s) => s.threads >= most)
    const settled = samples.find((s) => s.at >= Math.max(settledAt, full.at)) ||
      samples[samples.length - 1]
    // wrk may take a while to wind down once its time is up; the end is where its time ended.
    const last = samples.filter((s) => s.at <= seconds).pop() || samples[samples.length - 1]
    const peak = Math.max(...samples.map((s) => s.kib))
    const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`
    if (process.env.LOAD_TRACE) {
      console.log(samples.filter((_, i) => i % 10 === 0)
        .map((x) => `${x.at.toFixed(1)}s=${(x.kib / 1024).toFixed(0)}M/${x.threads} ${x.maps}`).join('\n'))
    }
    console.log(`load: ${seconds} s at ${values.connections} connections: ` +
      `${result.requests} requests, ${result.perSecond} requests/s`)
    console.log(`load: resident memory ${mib(settled.kib)} at ${settled.at.toFixed(1)} s, ` +
      `${mib(last.kib)} at ${last.at.toFixed(1)} s (end), peak ${mib(peak)}; most connections ` +
      `held from ${full.at.toFixed(1)} s (${full.threads} threads)`)

    if (result.requests === 0) failures.push('no request completed')
    const socketErrors = Object.entries(result.socket).filter(([, n]) => n > 0)
    if (socketErrors.length) failures.push(`socket errors: ${JSON.stringify(result.socket)}`)
    const failed = Object.entries(result.statuses).filter(([s]) => s < 200 || s >= 400)
    if (result.non2xx3xx > 0 || failed.length) {
      failures.push(`failed requests: ${result.non2xx3xx}; statuses ${JSON.stringify(result.statuses)}`)
    }
    if (!sanitized && last.at - settled.at < seconds / 2) {
      console.log(`load: note: the server took ${full.at.toFixed(1)} s to take on its busiest ` +
        `set of connections; memory growth is judged over ${(last.at - settled.at).toFixed(1)} s`)
    }
    if (sanitized) {
      // Measured by hand: under this load the sanitizer's count of live heap bytes stays within
      // a few tens of MiB and falls back to under 1 MiB once the connections close, while its
      // allocator keeps every freed region (and a quarantine per thread) resident, so resident
      // memory grows for as long as the run lasts. It says nothing about the server there.
      console.log('load: resident memory not judged: the executable is built with ' +
        'AddressSanitizer; run the same against a Release build for that check')
    } else if (last.kib > settled.kib * (1 + allowedGrowth)) {
      failures.push(`resident memory grew from ${mib(settled.kib)} to ${mib(last.kib)}`)
    }
    // wrk does not count a request still unanswered when its time ends: a handler stuck for good
    // shows as a connection thread that outlives its client.
    const drained = await eventually(() => processStatus(pid).threads <= threadsBefore, 60_000)
    if (!drained) {
      failures.push(`${processStatus(pid).threads - threadsBefore} connection threads still ` +
        'running a minute after the load ended')
    }
    const after = await server.fetch('/api/resource/', { headers: { Authorization: `Bearer ${token}` } })
    if (after.status !== 200) failures.push(`a request after the load got ${after.status}`)
  } finally {
    await server.stop()
  }
  const log = (server.stdout() + server.stderr()).split('\n')
    .filter((line) => line && !line.startsWith('Listening on '))
    .filter((line) => !(cutOffLines.some((re) => re.test(line)) &&
      logTime(line) >= loadEnded - 1000))
  if (log.length) {
    failures.push(`unexpected lines in the server's log:\n  ${log.slice(0, 20).join('\n  ')}` +
      (log.length > 20 ? `\n  … and ${log.length - 20} more` : ''))
  }
  if (failures.length) {
    console.error(`load: FAILED\n- ${failures.join('\n- ')}`)
    process.exit(1)
  }
  console.log('load: ok')
}

await main()
