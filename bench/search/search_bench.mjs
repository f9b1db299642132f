// Times the search websocket against find(1) on the same generated tree, in one run.
import { spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { createRequire } from 'node:module'
import { startServer, tempDir } from '../../tests/api/lib/server.js'

const WebSocket = createRequire(new URL('../../tests/api/package.json', import.meta.url))('ws')

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name)
  return i >= 0 ? process.argv[i + 1] : fallback
}
const entries = Number(arg('--entries', 200000))
const repeat = Number(arg('--repeat', 5))
const keep = process.argv.includes('--keep')
const term = 'needle'

// 100 top directories of 10 subdirectories each; files spread evenly over the subdirectories,
// every hundredth one named with the term.
function generate(root) {
  const dirs = []
  for (let d = 0; d < 100; d++) {
    for (let s = 0; s < 10; s++) {
      const dir = join(root, `dir${String(d).padStart(3, '0')}`, `sub${s}`)
      mkdirSync(dir, { recursive: true })
      dirs.push(dir)
    }
  }
  const files = entries - 1100
  for (let i = 0; i < files; i++) {
    const name = i % 100 === 42 ? `file${i}-${term}.txt` : `file${i}.txt`
    writeFileSync(join(dirs[i % dirs.length], name), '')
  }
  return Math.floor((files + 57) / 100)
}

function searchOnce(server, token) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint()
    let hits = 0
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/api/search/`, {
      headers: { Cookie: `auth=${token}` },
    })
    ws.on('open', () => ws.send(term))
    ws.on('message', () => { hits++ })
    ws.on('close', () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, hits }))
    ws.on('error', reject)
  })
}

function findOnce(tree) {
  const start = process.hrtime.bigint()
  const r = spawnSync('find', [tree, '-path', `*${term}*`], { maxBuffer: 1 << 30 })
  const ms = Number(process.hrtime.bigint() - start) / 1e6
  if (r.status !== 0) throw new Error(`find failed: ${r.stderr}`)
  return { ms, hits: r.stdout.toString().split('\n').filter(Boolean).length }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const work = tempDir('veldrun-bench-search-')
const tree = join(work, 'tree')
mkdirSync(tree)
process.stdout.write(`generating ${entries} entries in ${tree} ... `)
const expected = generate(tree)
console.log('done')

const server = await startServer({ cwd: join(work), args: ['--scope', tree, '--log', 'stderr'], keepDir: true })
try {
  const token = await server.login()
  // Warm the page cache for both sides.
  findOnce(tree)
  await searchOnce(server, token)
  const ours = []
  const theirs = []
  for (let i = 0; i < repeat; i++) {
    const s = await searchOnce(server, token)
    const f = findOnce(tree)
    if (s.hits !== f.hits) throw new Error(`hit counts differ: search ${s.hits}, find ${f.hits}`)
    ours.push(s.ms)
    theirs.push(f.ms)
  }
  const o = median(ours)
  const t = median(theirs)
  console.log(`hits per run: ${expected} (search and find agree)`)
  console.log(`search (websocket, until close): median ${o.toFixed(1)} ms  [${ours.map((x) => x.toFixed(1)).join(' ')}]`)
  console.log(`find -path '*${term}*':            median ${t.toFixed(1)} ms  [${theirs.map((x) => x.toFixed(1)).join(' ')}]`)
  console.log(`ratio search / find: ${(o / t).toFixed(2)} (target <= 1.5)`)
} finally {
  await server.stop()
  if (!keep) rmSync(work, { recursive: true, force: true })
}
