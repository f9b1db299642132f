// The web client's listing of a 10,000-entry folder in Chromium against a static page holding the
// same rows as one plain HTML table (the browser drawing everything at once, with no script).
// Prints the time to draw, the time per scroll step and the number of elements, ours / peer.
//
//   VELDRUN_BIN=build/release/cmd/veldrun/veldrun node bench/listing-view/run.mjs
//   ENTRIES=10000 STEPS=60 ROUNDS=3
import { mkdirSync, writeFileSync, rmSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const here = dirname(fileURLToPath(import.meta.url))
const require = createRequire(join(here, '../../tests/e2e/package.json'))
const { chromium } = require('playwright-core')
const { startServer } = await import(resolve(here, '../../tests/api/lib/server.js'))

const ENTRIES = Number(process.env.ENTRIES || 10000)
const STEPS = Number(process.env.STEPS || 60)
const ROUNDS = Number(process.env.ROUNDS || 3)

const server = await startServer({ args: ['--no-auth'] })
const root = join(server.cwd, 'many')
mkdirSync(root)
for (let i = 0; i < ENTRIES; i++) {
  const name = `entry-${String(i).padStart(5, '0')}`
  if (i % 5 === 0) mkdirSync(join(root, name))
  else writeFileSync(join(root, name + '.bin'), Buffer.alloc(64))
}

const profile = mkdtempSync(join(tmpdir(), 'veldrun-bench-view-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
})
const page = await context.newPage()

// Scrolls from top to bottom in STEPS jumps (as when dragging the scroll bar), each waited out
// until the next frame is drawn; then in wheel notches.
const scrollSteps = (steps) =>
  page.evaluate(async (steps) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    const max = document.documentElement.scrollHeight - innerHeight
    const times = []
    for (let i = 1; i <= steps; i++) {
      const t = performance.now()
      window.scrollTo(0, (max * i) / steps)
      await frame()
      times.push(performance.now() - t)
    }
    // Then as a mouse wheel does it: 100 notches of 120 pixels from the middle.
    window.scrollTo(0, max / 2)
    await frame()
    const wheel = []
    for (let i = 0; i < 100; i++) {
      const t = performance.now()
      window.scrollBy(0, 120)
      await frame()
      wheel.push(performance.now() - t)
    }
    window.scrollTo(0, 0)
    times.sort((a, b) => a - b)
    wheel.sort((a, b) => a - b)
    return {
      median: times[Math.floor(steps / 2)],
      p95: times[Math.floor(steps * 0.95)],
      wheelMedian: wheel[50],
      wheelP95: wheel[95],
      elements: document.getElementsByTagName('*').length,
    }
  }, steps)

async function ours() {
  await page.goto(`${server.url}/files/`)
  await page.locator('#listing').waitFor()
  await page.evaluate(() => performance.clearResourceTimings())
  await page.goto(`${server.url}/files/many/`)
  await page.locator('#listing .item').first().waitFor()
  // From the end of the listing's answer to the frame that shows its first rows.
  const draw = await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    const answer = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/resource/many/'))
    const shown = performance.now()
    return shown - answer.responseEnd
  })
  return { draw, ...(await scrollSteps(STEPS)) }
}

async function peer() {
  const listing = await (await server.fetch('/api/resource/many/')).json()
  const rows = listing.items
    .map((i) => `<tr><td>${i.isDir ? '[dir]' : '[file]'}</td><td>${i.name}</td><td>${i.isDir ? '-' : i.size + ' B'}</td><td><time datetime="${i.modified}">${i.modified}</time></td></tr>`)
    .join('')
  const html = `<!doctype html><table>${rows}</table>`
  await page.goto('about:blank')
  const draw = await page.evaluate(async (html) => {
    const t = performance.now()
    document.open()
    document.write(html)
    document.close()
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    return performance.now() - t
  }, html)
  return { draw, ...(await scrollSteps(STEPS)) }
}

const fmt = (n) => n.toFixed(1).padStart(9)
console.log(`${ENTRIES} entries, ${STEPS} scroll steps, ${ROUNDS} rounds (times in ms)`)
console.log('round  what              ours      peer   ours/peer')
for (let round = 1; round <= ROUNDS; round++) {
  const a = await ours()
  const b = await peer()
  const lines = [['draw', 'draw'], ['jump median', 'median'], ['jump p95', 'p95'], ['wheel median', 'wheelMedian'], ['wheel p95', 'wheelP95'], ['elements', 'elements']]
  for (const [label, key] of lines) {
    console.log(`${String(round).padStart(5)}  ${label.padEnd(14)} ${fmt(a[key])} ${fmt(b[key])} ${(a[key] / b[key]).toFixed(2).padStart(10)}`)
  }
}

await context.close()
rmSync(profile, { recursive: true, force: true })
await server.stop()
