// After the build: the server renders index.html as a template, so the asset links get the base
// URL in front of them; the service worker gets its list of precached assets with content digests;
// a stamp marks the build as complete for the embedding step.
import { readFileSync, writeFileSync, readdirSync, existsSync } from 'node:fs'
import { createHash } from 'node:crypto'

const dist = 'dist'
const digest = (text) => createHash('sha256').update(text).digest('hex').slice(0, 20)

const page = `${dist}/index.html`
let html = readFileSync(page, 'utf8').replace(/(src|href)="(\.)?\/static\//g, '$1="{{BaseURL | url}}/static/')

const pick = (dir, pattern) => {
  const name = readdirSync(`${dist}/${dir}`).find((n) => pattern.test(n))
  if (!name) throw new Error(`finish-build: no ${pattern} in ${dir}`)
  return `/${dir}/${name}`
}

const appScript = pick('static/js', /^app\..*\.js$/)
// The application script is imported by the loader; preloading it saves a round trip.
html = html.replace('</head>', `  <link rel="modulepreload" crossorigin href="{{BaseURL | url}}${appScript}">\n  </head>`)
writeFileSync(page, html)

const assets = [
  '/index.html',
  pick('static/css', /^app\..*\.css$/),
  appScript,
  pick('static/js', /^loader\..*\.js$/),
  '/static/share/404.html',
  '/static/share/index.html',
]
for (const a of assets) {
  if (!existsSync(dist + a)) throw new Error(`finish-build: ${a} is missing from the build`)
}
const list = assets.map((a) => [a, digest(readFileSync(dist + a))])

// The worker's own digest covers everything but its own entry.
const worker = `${dist}/sw.js`
const source = readFileSync(worker, 'utf8')
const marker = 'self.__PRECACHE__'
if (!source.includes(marker)) throw new Error('finish-build: sw.js has no precache marker')
// Each URL starts with the base URL, which the server fills in when it renders the worker.
const listSource = (entries) =>
  '[\n' + entries.map(([path, sum]) => `  ['{{BaseURL | js}}${path}', '${sum}'],\n`).join('') + ']'
const own = digest(source.replace(marker, listSource(list)))
list.push(['/sw.js', own])
writeFileSync(worker, source.replace(marker, listSource(list)))

writeFileSync(`${dist}/.stamp`, '')
