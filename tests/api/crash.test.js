// The whole server killed (SIGKILL) again and again while clients change users, settings and share
// links. After every kill the database must pass the consistency check, hold every change that was
// answered with success, and hold nothing half-made: each record has exactly its index entries and
// each index entry its record.
//
// VELDRUN_CRASH_ROUNDS sets the number of kills (default 25); a long run: VELDRUN_CRASH_ROUNDS=500.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { BIN, KV, startServer, tempDir, dumpDb } from './lib/server.js'

const ROUNDS = Number(process.env.VELDRUN_CRASH_ROUNDS || 25)
const INDEX = '__veldrun_index_'
const IDS = '__veldrun_ids'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const rand = (lo, hi) => lo + Math.floor(Math.random() * (hi - lo))

function kvCheck(db) {
  const r = spawnSync(KV, ['check', db], { encoding: 'utf8' })
  assert.equal(r.status, 0, `veldrun-kv check: ${r.stdout}${r.stderr}`)
  assert.equal(r.stdout.trim().split('\n').pop(), 'ok')
}

// The database as maps: bucket path (names joined by "/") → Map(key → value as latin1 text).
function readBuckets(db) {
  const buckets = new Map()
  for (const e of dumpDb(db)) {
    if (e.kind === 'b') {
      buckets.set(e.path.join('/'), new Map())
    } else {
      const parent = e.path.slice(0, -1).join('/')
      buckets.get(parent).set(e.path.at(-1), e.value.toString('latin1'))
    }
  }
  return buckets
}

const idKey = (id) => {
  const b = Buffer.alloc(8)
  b.writeBigInt64BE(BigInt(id))
  return b.toString('latin1')
}

// Records and their indexes agree in both directions; answers the decoded users and links.
function checkLayout(buckets) {
  const users = new Map()
  const userBucket = buckets.get('User') ?? new Map()
  const byName = buckets.get(`User/${INDEX}Username`) ?? new Map()
  const byId = buckets.get(`User/${INDEX}ID`) ?? new Map()
  for (const [key, value] of userBucket) {
    if (buckets.has(`User/${key}`)) continue
    const user = JSON.parse(Buffer.from(value, 'latin1').toString('utf8'))
    assert.equal(key, idKey(user.ID), `user ${user.username} under a foreign key`)
    assert.equal(byName.get(user.username), key, `user ${user.username} lacks its Username index entry`)
    assert.equal(byId.get(key), key, `user ${user.username} lacks its ID index entry`)
    users.set(user.username, user)
  }
  for (const [name, key] of byName) {
    assert.equal(users.get(name)?.ID, Number(Buffer.from(key, 'latin1').readBigInt64BE()), `stray Username entry ${name}`)
  }
  assert.equal(byId.size, users.size, 'stray ID index entries')
  const counter = buckets.get('User/__veldrun_metadata')?.get('IDcounter')
  const maxId = Math.max(0, ...[...users.values()].map((u) => u.ID))
  if (users.size) assert.ok(Number(Buffer.from(counter, 'latin1').readBigInt64BE()) >= maxId, 'IDcounter below an ID')

  const links = new Map()
  const linkBucket = buckets.get('ShareLink') ?? new Map()
  for (const [key, value] of linkBucket) {
    if (buckets.has(`ShareLink/${key}`)) continue
    const link = JSON.parse(value)
    assert.equal(key, link.hash)
    for (const field of ['Hash', 'Path']) {
      const index = buckets.get(`ShareLink/${INDEX}${field}`)
      const entry = `${field === 'Hash' ? link.hash : link.path}__${link.hash}`
      assert.equal(index?.get(entry), link.hash, `link ${link.hash} lacks its ${field} index entry`)
      assert.equal(buckets.get(`ShareLink/${INDEX}${field}/${IDS}`)?.get(link.hash), entry)
    }
    links.set(link.hash, link)
  }
  for (const field of ['Hash', 'Path']) {
    const index = buckets.get(`ShareLink/${INDEX}${field}`) ?? new Map()
    const ids = buckets.get(`ShareLink/${INDEX}${field}/${IDS}`) ?? new Map()
    for (const [entry, hash] of index) {
      if (entry === IDS) continue
      assert.ok(links.has(hash), `stray ${field} index entry ${entry}`)
    }
    for (const hash of ids.keys()) assert.ok(links.has(hash), `stray ${field} identifier map entry`)
  }
  return { users, links }
}

// A value written by a client that sends one change at a time is, after a crash, the last one
// answered with success or the one still in flight.
class Register {
  constructor(initial) {
    this.confirmed = initial
    this.pending = undefined
  }
  // Before the first check the value is whatever the first start wrote.
  allows(value) {
    if (this.confirmed === undefined && value !== this.pending) return true
    return this.allowed().includes(value)
  }
  allowed() {
    return this.pending === undefined ? [this.confirmed] : [this.confirmed, this.pending]
  }
  settle(stored) {
    this.confirmed = stored
    this.pending = undefined
  }
}

const state = {
  users: new Map(), // username → { id, password }
  links: new Set(),
  css: new Register(),
  commands: new Register(),
  own: { css: new Register(), locale: new Register(), viewMode: new Register() },
}

async function traffic(server, token, round, stop) {
  const call = async (method, path, body) => {
    const r = await server.fetch(path, {
      method,
      headers: { Authorization: `Bearer ${token}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await r.text()
    return { status: r.status, headers: r.headers, text }
  }
  // Each client loops until the kill; a request cut by the kill rejects and ends the loop.
  const loop = async (step) => {
    for (let n = 0; !stop.now; n++) {
      try {
        await step(n)
        stop.ack()
      } catch (e) {
        if (stop.now) {
          stop.cut += 1
          return
        }
        throw e
      }
    }
  }
  const createUsers = (client) => loop(async (n) => {
    const username = `u${round}-${client}-${n}`
    const password = `pw-${username}`
    const r = await call('POST', '/api/users/', { what: 'user', which: 'new', data: { username, password, filesystem: '.' } })
    assert.equal(r.status, 201, r.text)
    state.users.set(username, { id: Number(r.headers.get('location').split('/').pop()), password })
    stop.userAck()
  })
  const shareLinks = (client) => loop(async (n) => {
    const permanent = n % 3 === 0
    const r = await call('POST', `/api/share/r${round}/c${client}/f${n}.txt${permanent ? '' : `?expires=${n + 1}&unit=days`}`)
    assert.equal(r.status, 200, r.text)
    state.links.add(JSON.parse(r.text).hash)
  })
  const settings = () => loop(async (n) => {
    const css = `body{--r:${round}-${n}}`
    const commands = { before_save: [`echo ${round}-${n}`], after_upload: n % 2 ? [] : ['true'] }
    state.css.pending = css
    let r = await call('PUT', '/api/settings/', { what: 'settings', which: 'css', data: { css } })
    assert.equal(r.status, 200)
    state.css.settle(css)
    // Kept as the stored text: the server writes the map with its keys sorted.
    const text = JSON.stringify(Object.fromEntries(Object.entries(commands).sort()))
    state.commands.pending = text
    r = await call('PUT', '/api/settings/', { what: 'settings', which: 'commands', data: { commands } })
    assert.equal(r.status, 200)
    state.commands.settle(text)
  })
  // The administrator's own preferences: three fields, each written by its own transaction.
  const preferences = () => loop(async (n) => {
    const data = { css: `p${round}-${n}`, locale: n % 2 ? 'de' : 'fr', viewMode: n % 2 ? 'list' : 'mosaic' }
    for (const k of Object.keys(data)) state.own[k].pending = data[k]
    const r = await call('PUT', '/api/users/1', { what: 'user', which: 'partial', data })
    assert.equal(r.status, 200)
    for (const k of Object.keys(data)) state.own[k].settle(data[k])
  })
  return Promise.all([createUsers(0), createUsers(1), shareLinks(0), shareLinks(1), settings(), preferences()])
}

function verify(db) {
  kvCheck(db)
  const buckets = readBuckets(db)
  const { users, links } = checkLayout(buckets)
  for (const [name, { id }] of state.users) {
    assert.equal(users.get(name)?.ID, id, `user ${name}, created with success, is missing`)
  }
  for (const hash of state.links) assert.ok(links.has(hash), `share link ${hash}, created with success, is missing`)

  const config = buckets.get('config')
  const css = JSON.parse(config.get('css'))
  assert.ok(state.css.allows(css), `css ${css} not in ${state.css.allowed()}`)
  state.css.settle(css)
  const commands = config.get('commands')
  assert.ok(state.commands.allows(commands), `commands ${commands} not in ${state.commands.allowed()}`)
  state.commands.settle(commands)
  const admin = users.get('admin')
  for (const [k, reg] of Object.entries(state.own)) {
    assert.ok(reg.allows(admin[k]), `admin ${k} ${admin[k]} not in ${reg.allowed()}`)
    reg.settle(admin[k])
  }
  // Users that were cut mid-creation count as created when they made it whole.
  for (const [name, user] of users) {
    if (name !== 'admin' && !state.users.has(name)) state.users.set(name, { id: user.ID, password: `pw-${name}` })
  }
}

test(`the database survives ${ROUNDS} kills under load with every acknowledged change`, async (t) => {
  let cut = 0
  let token
  const cwd = tempDir('veldrun-crash-')
  const db = join(cwd, 'veldrun.db')
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const server = await startServer({ cwd, keepDir: true })
      try {
        // The token of the first round stays valid: the signing key survives the kills. The last
        // acknowledged user still signs in with its password.
        token ??= await server.login()
        const last = [...state.users].at(-1)
        if (last) await server.login(last[0], last[1].password)
      } catch (e) {
        await server.stop()
        throw e
      }

      const stop = { now: false, cut: 0 }
      stop.acked = new Promise((res) => (stop.ack = res))
      stop.userAcked = new Promise((res) => (stop.userAck = res))
      const clients = traffic(server, token, round, stop)
      const failure = clients.then(() => null, (e) => e)
      // Kill at a random moment after the round's first acknowledged change (in every other round
      // its first new user), so that every round writes something and kills land mid-commit.
      const progress = round % 2 ? stop.acked : stop.userAcked
      const moment = Promise.race([progress, sleep(20000)]).then(() => sleep(rand(0, 1000))).then(() => null)
      const outcome = await Promise.race([moment, failure])
      stop.now = true
      server.proc.kill('SIGKILL')
      await server.exited
      const late = await failure
      if (outcome || late) throw outcome || late
      verify(db)
      cut += stop.cut
    }
    t.diagnostic(`${cut} requests cut by the kills; ${state.users.size} users, ${state.links.size} links`)
  } finally {
    rmSync(cwd, { recursive: true, force: true })
  }
})

// The first start writes the signing key, the settings and the administrator one after another; a
// kill between two of them must leave a database that the next start completes.
test('a kill during the first start leaves a database the next start completes', async () => {
  for (let i = 0; i < 4; i++) {
    const cwd = tempDir('veldrun-crash-first-')
    try {
      const proc = spawn(BIN, ['--port', '0'], { cwd, stdio: 'ignore' })
      const exited = new Promise((res) => proc.on('exit', res))
      await sleep(rand(0, 400))
      proc.kill('SIGKILL')
      await exited
      const db = join(cwd, 'veldrun.db')
      // Killed before the first write, the file is missing or empty; the next start writes it anew.
      if (existsSync(db) && statSync(db).size > 0) kvCheck(db)
      const server = await startServer({ cwd, keepDir: true })
      try {
        await server.login('admin', 'wexom')
      } finally {
        await server.stop()
      }
      kvCheck(db)
      const { users } = checkLayout(readBuckets(db))
      assert.deepEqual([...users.keys()], ['admin'])
    } finally {
      rmSync(cwd, { recursive: true, force: true })
    }
  }
})
