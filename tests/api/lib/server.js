// Starts the real executable in a temporary working directory and talks to it over HTTP.
import { spawn, spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createHmac } from 'node:crypto'

const here = dirname(fileURLToPath(import.meta.url))
const buildDir = resolve(here, '../../../build/debug')
export const BIN = process.env.VELDRUN_BIN || join(buildDir, 'cmd/veldrun/veldrun')
export const KV = process.env.VELDRUN_KV || join(buildDir, 'tools/kv/veldrun-kv')

export function tempDir(prefix = 'veldrun-api-') {
  return mkdtempSync(join(tmpdir(), prefix))
}

// Runs the executable to completion (for options that exit at once).
export function runOnce(args, { cwd = tempDir(), timeout = 20000, env } = {}) {
  const r = spawnSync(BIN, args, { cwd, timeout, env: env ?? process.env, encoding: 'utf8' })
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, cwd }
}

// Starts a server and waits for its "Listening on" line. `launcher` is a command that ends by
// exec-ing the executable and its arguments given after it (to start it under other limits).
// `bin` is the executable, the one under test unless said otherwise.
export async function startServer({ args = [], cwd = tempDir(), keepDir = false, env, launcher = [], bin = BIN } = {}) {
  const [cmd, ...cmdArgs] = [...launcher, bin, ...args]
  const proc = spawn(cmd, cmdArgs, { cwd, env: env ?? process.env, stdio: ['ignore', 'pipe', 'pipe'] })
  let stdout = ''
  let stderr = ''
  proc.stderr.on('data', (d) => { stderr += d })
  const exited = new Promise((res) => proc.on('exit', (code) => res(code)))
  const address = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`server did not start: ${stdout} ${stderr}`)), 30000)
    proc.stdout.on('data', (d) => {
      stdout += d
      const m = stdout.match(/Listening on (\S+)\n/)
      if (m) {
        clearTimeout(timer)
        res(m[1])
      }
    })
    exited.then((code) => {
      clearTimeout(timer)
      rej(new Error(`server exited with ${code}: ${stdout} ${stderr}`))
    })
  })
  const port = Number(address.slice(address.lastIndexOf(':') + 1))
  const server = {
    proc,
    cwd,
    address,
    port,
    url: `http://127.0.0.1:${port}`,
    stdout: () => stdout,
    stderr: () => stderr,
    exited,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGKILL')
      await exited
      if (!keepDir) rmSync(cwd, { recursive: true, force: true })
    },
    fetch(path, init = {}) {
      return fetch(server.url + path, { redirect: 'manual', ...init })
    },
    async login(username = 'admin', password = 'wexom') {
      const r = await server.fetch('/api/auth/get', {
        method: 'POST',
        body: JSON.stringify({ username, password }),
      })
      if (r.status !== 200) throw new Error(`login failed: ${r.status}`)
      return r.text()
    },
  }
  return server
}

// Polls `fn` until it returns a truthy value.
export async function eventually(fn, { timeout = 10000, interval = 50 } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((r) => setTimeout(r, interval))
  }
}

// ---- the database file, through the admin tool --------------------------------------------

// A dump is text twice the size of the data; node's default of 1 MiB for a child's output is
// passed by a database of some hundred users, and the child is then killed without a word.
const DUMP_LIMIT = 512 * 1024 * 1024

// dump lines as [{kind, path: [names as text], value: Buffer|null}]
export function dumpDb(file) {
  const r = spawnSync(KV, ['dump', file], { encoding: 'utf8', maxBuffer: DUMP_LIMIT })
  if (r.status !== 0) throw new Error(`veldrun-kv dump failed (${r.error?.message ?? r.signal ?? r.status}): ${r.stderr}`)
  return r.stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [kind, path, value] = line.split(' ')
      return {
        kind,
        path: path.split('.').map((h) => Buffer.from(h, 'hex').toString('latin1')),
        value: kind === 'k' ? (value === '-' ? Buffer.alloc(0) : Buffer.from(value, 'hex')) : null,
        sequence: kind === 'b' ? Number(value) : null,
      }
    })
}

export function readPair(file, ...path) {
  const want = path.join('\u0000')
  const e = dumpDb(file).find((x) => x.kind === 'k' && x.path.join('\u0000') === want)
  return e ? e.value : undefined
}

// The token signing key kept in the database.
export function signingKey(file) {
  const value = readPair(file, 'config', 'key')
  return Buffer.from(JSON.parse(value.toString('utf8')), 'base64')
}

// Rewrites a database through dump and load, changing what `edit` changes in the dump text.
export function editDb(file, edit) {
  const dump = spawnSync(KV, ['dump', file], { encoding: 'utf8', maxBuffer: DUMP_LIMIT })
  if (dump.status !== 0) throw new Error(dump.stderr)
  const target = file + '.new'
  rmSync(target, { force: true })
  const load = spawnSync(KV, ['load', target], { input: edit(dump.stdout), encoding: 'utf8', maxBuffer: DUMP_LIMIT })
  if (load.status !== 0) throw new Error(load.stderr)
  rmSync(file)
  spawnSync('mv', [target, file])
}

const hex = (s) => Buffer.from(s, 'latin1').toString('hex')
export const userKeyPath = (id) => {
  const b = Buffer.alloc(8)
  b.writeBigInt64BE(BigInt(id))
  return `${hex('User')}.${b.toString('hex')}`
}

// Replaces the stored JSON of user `id` with what `change` makes of it.
export function editUser(file, id, change) {
  editDb(file, (text) =>
    text
      .split('\n')
      .map((line) => {
        const prefix = `k ${userKeyPath(id)} `
        if (!line.startsWith(prefix)) return line
        const user = JSON.parse(Buffer.from(line.slice(prefix.length), 'hex').toString('utf8'))
        return prefix + Buffer.from(JSON.stringify(change(user)), 'utf8').toString('hex')
      })
      .join('\n'),
  )
}

// ---- tokens -------------------------------------------------------------------------------

const b64url = (buf) => Buffer.from(buf).toString('base64url')

export function makeToken(payload, key, { alg = 'HS256', header } = {}) {
  const head = b64url(JSON.stringify(header ?? { alg, typ: 'JWT' }))
  const body = b64url(JSON.stringify(payload))
  const algo = { HS256: 'sha256', HS384: 'sha384', HS512: 'sha512' }[alg]
  const sig = algo ? b64url(createHmac(algo, key).update(`${head}.${body}`).digest()) : ''
  return `${head}.${body}.${sig}`
}

export function decodeToken(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'))
}
