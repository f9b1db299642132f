import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { spawn } from 'node:child_process'
import { BIN, runOnce, startServer, tempDir, decodeToken, eventually } from './lib/server.js'

test('a first start without options listens on a chosen port, creates the database and the admin', async () => {
  const server = await startServer()
  try {
    assert.match(server.address, /^\[::\]:\d+$/)
    assert.notEqual(server.port, 0)
    assert.ok(existsSync(join(server.cwd, 'veldrun.db')))
    const token = await server.login('admin', 'wexom')
    const user = decodeToken(token)
    assert.equal(user.username, 'admin')
    assert.equal(user.admin, true)
    assert.equal(user.password, '')
  } finally {
    await server.stop()
  }
})

test('--version prints the version and touches nothing', () => {
  const r = runOnce(['--version', '--database', 'x.db'])
  assert.equal(r.status, 0)
  assert.equal(r.stdout, 'veldrun version 1.5.5\n')
  assert.ok(!existsSync(join(r.cwd, 'x.db')))
  assert.ok(!existsSync(join(r.cwd, 'veldrun.db')))
})

test('command-line errors and help exit with status 2', () => {
  const bad = runOnce(['--bogus'])
  assert.equal(bad.status, 2)
  assert.equal(bad.stdout, 'unknown flag: --bogus\n')
  assert.match(bad.stderr, /^unknown flag: --bogus\nUsage of .*veldrun:\n/)
  assert.match(bad.stderr, /-p, --port int +HTTP Port \(default is random\)\n/)

  const help = runOnce(['-h'])
  assert.equal(help.status, 2)
  assert.match(help.stderr, /^Usage of /)
  assert.ok(!existsSync(join(help.cwd, 'veldrun.db')))

  const value = runOnce(['--port', 'abc'])
  assert.equal(value.status, 2)
})

test('configuration file: search order and precedence', async (t) => {
  const cwd = tempDir()
  const site = join(cwd, 'site')
  mkdirSync(site)
  writeFileSync(join(site, 'conf.toml'), 'ViewMode = "toml"\nNoAuth = true\n')
  writeFileSync(join(site, 'conf.json'), '{"viewmode": "json", "NOAUTH": true, "Locale": "fr"}')

  await t.test('json is taken before toml in one directory', async () => {
    const server = await startServer({ cwd, keepDir: true, args: ['--config', join(site, 'conf.toml')] })
    try {
      const user = decodeToken(await (await server.fetch('/api/auth/renew')).text())
      assert.equal(user.viewMode, 'json')
      assert.equal(user.locale, 'fr')
    } finally {
      await server.stop()
    }
  })

  await t.test('the working directory is searched before the named directory', async () => {
    writeFileSync(join(cwd, 'conf.yaml'), 'ViewMode: yaml\nNoAuth: "true"\n')
    const server = await startServer({ cwd, keepDir: true, args: ['-c', join(site, 'conf.toml')] })
    try {
      const user = decodeToken(await (await server.fetch('/api/auth/renew')).text())
      assert.equal(user.viewMode, 'yaml')
    } finally {
      await server.stop()
    }
  })

  await t.test('an explicit option beats the file', async () => {
    const server = await startServer({
      cwd,
      keepDir: true,
      args: ['--config', join(site, 'conf.toml'), '--view-mode=list'],
    })
    try {
      const user = decodeToken(await (await server.fetch('/api/auth/renew')).text())
      assert.equal(user.viewMode, 'list')
    } finally {
      await server.stop()
    }
  })

  await t.test('a missing file is ignored and an unparsable one stops start-up', async () => {
    const server = await startServer({ cwd: tempDir(), args: ['--config', '/nonexistent/dir/none.json'] })
    await server.stop()
    const broken = tempDir()
    writeFileSync(join(broken, 'veldrun.json'), '{"Port": ')
    const r = runOnce([], { cwd: broken })
    assert.equal(r.status, 2)
    assert.match(r.stderr, /^While parsing config: /)
    assert.ok(!existsSync(join(broken, 'veldrun.db')))
  })
  rmSync(cwd, { recursive: true, force: true })
})

test('an empty log setting discards log lines', async () => {
  const server = await startServer({ args: ['--log', ''] })
  try {
    const r = await server.fetch('/api/resource/x')
    assert.equal(r.status, 403)
    await new Promise((res) => setTimeout(res, 100))
    assert.equal(server.stdout(), `Listening on ${server.address}\n`)
    assert.equal(server.stderr(), '')
  } finally {
    await server.stop()
  }
})

test('a log file receives the log lines', async () => {
  const server = await startServer({ args: ['--log', 'server.log'] })
  try {
    await server.fetch('/api/resource/secret')
    const { readFileSync } = await import('node:fs')
    const text = await eventually(() => {
      const t = existsSync(join(server.cwd, 'server.log')) && readFileSync(join(server.cwd, 'server.log'), 'utf8')
      return t && t.includes('403') ? t : null
    })
    // Refused before the router name is split off, so the whole API path is logged.
    assert.match(text, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \/resource\/secret: 403 Forbidden\n$/m)
  } finally {
    await server.stop()
  }
})

test('a second instance on the same database stops with "timeout" after about a second', async () => {
  const server = await startServer()
  try {
    const started = Date.now()
    const second = spawn(BIN, [], { cwd: server.cwd })
    let out = ''
    second.stdout.on('data', (d) => { out += d })
    const code = await new Promise((res) => second.on('exit', res))
    const elapsed = Date.now() - started
    assert.equal(code, 1)
    assert.match(out, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} timeout\n$/)
    assert.ok(elapsed >= 900, `stopped after ${elapsed} ms`)
  } finally {
    await server.stop()
  }
})

test('allow-new=false reaches the default user but not the first administrator', async () => {
  const server = await startServer({ args: ['--allow-new=false', '--allow-commands', 'false'] })
  try {
    const admin = decodeToken(await server.login())
    assert.equal(admin.allowNew, true)
    assert.equal(admin.allowCommands, true)
  } finally {
    await server.stop()
  }
  const noauth = await startServer({ args: ['--no-auth', '--allow-new=false'] })
  try {
    const user = decodeToken(await (await noauth.fetch('/api/auth/renew')).text())
    assert.equal(user.allowNew, false)
    assert.equal(user.allowCommands, true)
    assert.equal(user.ID, 0)
  } finally {
    await noauth.stop()
  }
})

test('the initial administrator password is a setting', async () => {
  const server = await startServer({ args: ['--admin-password', 'correct horse'] })
  try {
    const wrong = await server.fetch('/api/auth/get', {
      method: 'POST',
      body: JSON.stringify({ username: 'admin', password: 'wexom' }),
    })
    assert.equal(wrong.status, 403)
    assert.ok(await server.login('admin', 'correct horse'))
  } finally {
    await server.stop()
  }
})
