// The values that requests replace while others read them: the stylesheet, the event commands, the
// generator's settings and the no-authentication view mode. Readers racing the writers must see
// each value whole (never half of one change and half of another). Run against the
// ThreadSanitizer build (make race), these also give it concurrent traffic over that shared state.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, tempDir, decodeToken } from './lib/server.js'

const ROUNDS = 25

// Runs `count` steps of each function at once, each function's steps one after the other.
const together = (count, ...fns) =>
  Promise.all(fns.map(async (fn) => {
    for (let n = 0; n < count; n++) await fn(n)
  }))

test('settings replaced under readers are seen whole', async () => {
  const bin = tempDir('veldrun-fakehugo-')
  writeFileSync(join(bin, 'hugo'), '#!/bin/sh\nexit 0\n')
  chmodSync(join(bin, 'hugo'), 0o755)
  const cwd = tempDir()
  mkdirSync(join(cwd, 'site'))
  const server = await startServer({
    cwd,
    args: ['--staticgen', 'hugo', '--scope', join(cwd, 'site')],
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
  })
  try {
    const token = await server.login()
    const headers = { Authorization: `Bearer ${token}` }
    const put = async (which, value) => {
      const r = await server.fetch('/api/settings/', {
        method: 'PUT', headers, body: JSON.stringify({ what: 'settings', which, data: { [which]: value } }),
      })
      assert.equal(r.status, 200, `${which}: ${r.status}`)
    }
    const tag = /^w(\d)-(\d+)$/
    // One change sets every generator field to values carrying the same tag.
    const generator = (w) => (n) => put('staticGen', {
      Root: `w${w}-${n}`, Public: `w${w}-${n}`, Args: [`w${w}-${n}`, `w${w}-${n}`], CleanPublic: n % 2 === 1,
    })
    const readSettings = async () => {
      const r = await server.fetch('/api/settings/', { headers })
      assert.equal(r.status, 200)
      const doc = await r.json()
      const values = Object.fromEntries(doc.staticGen.map((o) => [o.variable, o.value]))
      if (tag.test(values.Root)) {
        const n = Number(values.Root.match(tag)[2])
        assert.deepEqual(
          [values.Public, values.Args, values.CleanPublic],
          [values.Root, [values.Root, values.Root], n % 2 === 1],
          `generator settings seen half-changed: ${JSON.stringify(values)}`,
        )
      }
      assert.match(doc.css, /^(|css-\d+ \{ color: red \})$/)
      for (const [event, list] of Object.entries(doc.commands)) {
        assert.ok(list.length === 0 || (list.length === 2 && list[0] === list[1]), `${event}: ${list}`)
      }
    }
    // The page carries the stylesheet whole (escaped for a script string).
    const readPage = async () => {
      const html = await (await server.fetch('/')).text()
      const found = html.match(/css-\d+[^"]*/)
      if (found) assert.match(found[0], /^css-\d+ \{ color: red \}$/)
    }
    await together(
      ROUNDS,
      generator(1),
      generator(2),
      (n) => put('css', `css-${n} { color: red }`),
      (n) => put('commands', { after_save: [`echo ${n}`, `echo ${n}`], before_save: [] }),
      readSettings,
      readSettings,
      readPage,
      () => server.fetch('/preview/').then((r) => r.arrayBuffer()),
    )
  } finally {
    await server.stop()
  }
})

test('the no-authentication view mode changes under readers', async () => {
  const server = await startServer({ args: ['--no-auth'] })
  try {
    const setView = (viewMode) => async () => {
      const r = await server.fetch('/api/users/0', {
        method: 'PUT', body: JSON.stringify({ what: 'user', which: 'partial', data: { viewMode } }),
      })
      assert.equal(r.status, 200)
    }
    const readView = async () => {
      const r = await server.fetch('/api/auth/renew')
      assert.equal(r.status, 200)
      assert.ok(['list', 'mosaic'].includes(decodeToken(await r.text()).viewMode))
      assert.equal((await server.fetch('/api/resource/')).status, 200)
    }
    await together(ROUNDS, setView('list'), setView('mosaic'), readView, readView)
  } finally {
    await server.stop()
  }
})
