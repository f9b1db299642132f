import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, chmodSync, readFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, runOnce, tempDir, readPair } from './lib/server.js'

// A stand-in generator that records its runs and writes a page into --destination.
function fakeGenerators() {
  const bin = tempDir('veldrun-fakegen-')
  const script = `#!/bin/sh
printf '%s|%s\\n' "$(pwd)" "$*" >> "${bin}/calls.log"
dest=""; prev=""
for a in "$@"; do [ "$prev" = "--destination" ] && dest="$a"; prev="$a"; done
[ -n "$dest" ] && echo "<p>built</p>" > "$dest/index.html"
exit 0
`
  for (const name of ['hugo', 'jekyll']) {
    writeFileSync(join(bin, name), script)
    chmodSync(join(bin, name), 0o755)
  }
  const calls = () => (existsSync(join(bin, 'calls.log')) ? readFileSync(join(bin, 'calls.log'), 'utf8') : '')
  return { bin, calls, env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } }
}

test('a generator missing from PATH stops start-up with status 1', () => {
  const r = runOnce(['--staticgen', 'hugo'], { env: { ...process.env, PATH: '/nonexistent' } })
  assert.equal(r.status, 1)
  assert.match(r.stdout, /exec: "hugo": executable file not found in \$PATH\n$/)
})

test('only the exact lower-case names attach a generator', async () => {
  const { env } = fakeGenerators()
  const server = await startServer({ args: ['--staticgen', 'Hugo'], env })
  try {
    const page = await (await server.fetch('/')).text()
    assert.match(page, /<meta name="staticgen" content="" \/>/)
  } finally {
    await server.stop()
  }
})

test('the preview is rebuilt and served, and stored settings win on the next start', async () => {
  const gen = fakeGenerators()
  const cwd = tempDir()
  const site = join(cwd, 'site')
  mkdirSync(site)
  let server = await startServer({ cwd, keepDir: true, args: ['--staticgen', 'jekyll', '--scope', site], env: gen.env })
  try {
    const page = await (await server.fetch('/')).text()
    assert.match(page, /<meta name="staticgen" content="jekyll" \/>/)
    const preview = await server.fetch('/preview/')
    assert.equal(preview.status, 200)
    assert.equal(await preview.text(), '<p>built</p>\n')
    assert.match(gen.calls(), new RegExp(`^${site}\\|build --baseurl /preview/ --drafts --destination \\S+\\n$`))
  } finally {
    await server.stop()
  }
  const stored = JSON.parse(readPair(join(cwd, 'veldrun.db'), 'config', 'staticgen_jekyll').toString())
  assert.deepEqual(Object.keys(stored), ['Root', 'Public', 'Exe', 'Args', 'CleanPublic'])
  assert.equal(stored.Exe, join(gen.bin, 'jekyll'))
  assert.deepEqual(stored.Args, ['build'])

  // A second start with other start-up values keeps what was stored.
  const other = fakeGenerators()
  server = await startServer({ cwd, keepDir: true, args: ['--staticgen', 'jekyll', '--scope', site], env: other.env })
  try {
    await server.fetch('/preview/')
    assert.equal(other.calls(), '')
    assert.match(gen.calls(), /--drafts/)
  } finally {
    await server.stop()
  }
})

test('with Hugo attached, an Archetype header makes a post and a plain POST uploads', async () => {
  const gen = fakeGenerators()
  const cwd = tempDir()
  const site = join(cwd, 'site')
  mkdirSync(join(site, 'posts'), { recursive: true })
  const server = await startServer({ cwd, args: ['--staticgen', 'hugo', '--scope', site], env: gen.env })
  try {
    const token = await server.login()
    const headers = { Authorization: `Bearer ${token}` }
    const made = await server.fetch('/api/resource/posts/a.md', {
      method: 'POST',
      headers: { ...headers, Archetype: 'default' },
    })
    assert.equal(made.status, 200)
    assert.equal(made.headers.get('location'), '/files/content/posts/a.md')
    assert.equal(gen.calls(), `${site}|new posts/a.md --kind default\n`)

    const refused = await server.fetch('/api/resource/posts/a', {
      method: 'POST',
      headers: { ...headers, Archetype: 'default' },
    })
    assert.equal(refused.status, 400)

    const upload = await server.fetch('/api/resource/posts/b.md', { method: 'POST', headers, body: 'hello' })
    assert.equal(upload.status, 200)
    assert.equal(readFileSync(join(site, 'posts/b.md'), 'utf8'), 'hello')
    assert.equal(gen.calls(), `${site}|new posts/a.md --kind default\n`)
  } finally {
    await server.stop()
  }
})
