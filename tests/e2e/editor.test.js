// The editor and the preview end to end: writing a file with front matter and finding its bytes on
// disk, Ctrl+S, a refused save that keeps the text, syntax modes fetched on demand, and leafing
// through a folder's pictures and texts in the preview.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, readFileSync, copyFileSync, chmodSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { openBrowser, startServer, signIn, screenshot, api, eventually } from './lib/browser.js'
import { tempDir } from '../api/lib/server.js'

const here = dirname(fileURLToPath(import.meta.url))
const picture = join(here, '../../frontend/public/static/img/icons/android-chrome-512x512.png')
const smallPicture = join(here, '../../frontend/public/static/img/icons/android-chrome-192x192.png')

let server
let browser
let base
let asAdmin

// A one-page PDF, small enough to write out here.
const pdf = [
  '%PDF-1.4',
  '1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj',
  '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj',
  '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj',
  'trailer << /Root 1 0 R >>',
  '%%EOF',
].join('\n')

function put(path, content) {
  const file = join(server.cwd, path)
  mkdirSync(dirname(file), { recursive: true })
  if (Buffer.isBuffer(content) || typeof content === 'string') writeFileSync(file, content)
  else copyFileSync(content.copy, file)
}

const onDisk = (path) => readFileSync(join(server.cwd, path), 'utf8')

before(async () => {
  server = await startServer()
  browser = await openBrowser()
  base = server.url
  asAdmin = await api(server, await server.login())
  put('gallery/1.png', { copy: picture })
  put('gallery/2.png', { copy: smallPicture })
  put('gallery/3.txt', 'Third in line.\nA plain text file.\n')
  put('odd names/a b#1.png', { copy: smallPicture })
  put('odd names/c%d ü.png', { copy: picture })
  put('media/clip.mp4', Buffer.alloc(2048, 7))
  put('media/song.mp3', Buffer.alloc(2048, 9))
  put('media/paper.pdf', pdf)
  put('media/data.bin', Buffer.from([0, 1, 2, 3, 0xff, 0xfe]))
  put('code/app.js', 'import { x } from "y"\n// a comment\nfunction add(a, b) {\n  return a + b + 1\n}\nconst s = "text"\n')
  put('code/other.js', 'export const two = 2\n')
  put('code/readme.md', '# Read me\n\n```js\nfunction fenced() {}\n```\n')
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

async function createUser(fields) {
  const data = { username: 'u', password: 'pw-123456', filesystem: '.', rules: [], commands: [], locale: 'en', ...fields }
  const r = await asAdmin('/api/users/', { method: 'POST', body: JSON.stringify({ what: 'user', which: 'new', data }) })
  assert.equal(r.status, 201)
  const id = Number(r.headers.get('location').split('/').pop())
  return { id, ...data }
}

async function updateUser(user) {
  const r = await asAdmin(`/api/users/${user.id}`, {
    method: 'PUT',
    body: JSON.stringify({ what: 'user', which: 'all', data: { ...user, ID: user.id, password: '' } }),
  })
  assert.equal(r.status, 200)
}

async function pageAs(username = 'admin', password = 'wexom') {
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await signIn(page, base, username, password)
  return page
}

const bodyEditor = (page) => page.locator('.editor-box.body .cm-content')
const metadataEditor = (page) => page.locator('.editor-box.metadata .cm-content')
// The text as the editor holds it, line by line (innerText doubles the empty lines).
const textOf = (editor) => editor.evaluate((el) => [...el.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\n'))
const notice = (page, text) => page.locator('.notification').filter({ hasText: text }).first()

// Replaces an editor's whole text by typing, as a person would.
async function retype(page, editor, text) {
  await editor.click()
  await page.keyboard.press('Control+A')
  await page.keyboard.press('Delete')
  await page.keyboard.insertText(text)
}

const isPut = (path) => (r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/api/resource${path}`
// The status of the save of `path` that `act` (by default Ctrl+S) makes the page send.
async function putStatus(page, path, act = () => page.keyboard.press('Control+s')) {
  const answer = page.waitForResponse(isPut(path))
  await act()
  return (await answer).status()
}

test('a new file gets front matter; the saved bytes are the block, an empty line and the body', async () => {
  assert.equal((await asAdmin('/api/resource/notes/', { method: 'POST' })).status, 200)
  const page = await pageAs()
  await page.goto(`${base}/files/notes/`)
  await page.getByRole('button', { name: 'New file' }).click()
  const name = page.getByRole('textbox', { name: 'New file' })
  await name.fill('new.md')
  await name.press('Enter')
  await page.waitForURL((url) => url.pathname === '/files/notes/new.md')
  await bodyEditor(page).waitFor()
  // An empty file has no front matter yet: one editor, markdown, the focus in it.
  assert.equal(await page.locator('.editor-box.metadata').count(), 0)
  assert.equal(await page.locator('form.editor.markdown').count(), 1)
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('cm-content')), true)
  // Markdown reads as prose: wrapped lines, no line numbers.
  assert.equal(await page.locator('.editor-box.body .cm-lineNumbers').count(), 0)
  assert.equal(await page.locator('.editor-box.body .cm-lineWrapping').count(), 1)

  await page.keyboard.insertText('---\ntitle: First\n---\n\n# Hello\n\nThe body.')
  assert.equal(await putStatus(page, '/notes/new.md'), 200)
  assert.equal(onDisk('notes/new.md'), '---\ntitle: First\n---\n\n# Hello\n\nThe body.')

  // Opened again, the server splits the front matter off into an editor of its own.
  await page.reload()
  await metadataEditor(page).waitFor()
  await page.getByRole('heading', { name: 'Metadata' }).waitFor()
  await page.getByRole('heading', { name: 'Body' }).waitFor()
  assert.equal(await textOf(metadataEditor(page)), '---\ntitle: First\n---')
  assert.equal(await textOf(bodyEditor(page)), '# Hello\n\nThe body.')
  // Front matter: prose look, wrapped, no numbers; highlighted as YAML once that mode is in.
  assert.equal(await page.locator('.editor-box.metadata .cm-lineNumbers').count(), 0)
  assert.equal(await page.locator('.editor-box.metadata .cm-editor.cm-look-prose .cm-lineWrapping').count(), 1)

  await retype(page, metadataEditor(page), '---\ntitle: Second\ntags: [a, b]\n---')
  await retype(page, bodyEditor(page), 'New body.\n\nTwo paragraphs.')
  await screenshot(page, 'editor-metadata')
  await page.setViewportSize({ width: 390, height: 760 })
  await screenshot(page, 'editor-metadata-narrow')
  await page.setViewportSize({ width: 1280, height: 800 })
  // This time through the Save button, which shows how it went.
  assert.equal(await putStatus(page, '/notes/new.md', () => page.locator('#save-button').click()), 200)
  assert.equal(onDisk('notes/new.md'), '---\ntitle: Second\ntags: [a, b]\n---\n\nNew body.\n\nTwo paragraphs.')
  const icon = page.locator('#save-button [data-icon]')
  await eventually(async () => (await icon.getAttribute('data-icon')) === 'done')
  await eventually(async () => (await icon.getAttribute('data-icon')) === 'save')
  await page.close()
})

test('Ctrl+S in the editor saves and keeps the browser from saving the page', async () => {
  put('notes/keys.txt', 'before')
  const page = await pageAs()
  await page.goto(`${base}/files/notes/keys.txt`)
  await bodyEditor(page).waitFor()
  // A listener behind the editor's sees whether the browser's own action was stopped.
  await page.evaluate(() => {
    window.__saveKeys = []
    window.addEventListener('keydown', (e) => e.key.toLowerCase() === 's' && window.__saveKeys.push(e.defaultPrevented))
  })
  await retype(page, bodyEditor(page), 'after')
  const requests = []
  page.on('request', (r) => r.method() === 'PUT' && requests.push(r))
  await page.keyboard.press('Control+s')
  await eventually(() => onDisk('notes/keys.txt') === 'after')
  assert.deepEqual(await page.evaluate(() => window.__saveKeys), [true])
  const sent = requests[0]
  assert.equal(sent.headers()['publish'], 'false')
  assert.equal(sent.headers()['schedule'], undefined)
  assert.equal(sent.postData(), 'after')
  // The Command key counts as Control; the focus need not be in the text.
  await page.evaluate(() => document.activeElement?.blur())
  await page.keyboard.press('Meta+s')
  await eventually(() => requests.length === 2)
  assert.deepEqual(await page.evaluate(() => window.__saveKeys), [true, true])
  await page.close()
})

test('a file with Windows line ends keeps them when edited and saved', async () => {
  put('notes/windows.txt', 'one\r\ntwo\r\n')
  const page = await pageAs()
  await page.goto(`${base}/files/notes/windows.txt`)
  await bodyEditor(page).waitFor()
  await bodyEditor(page).click()
  await page.keyboard.press('Control+End')
  await page.keyboard.insertText('three')
  await page.keyboard.press('Enter')
  await page.keyboard.insertText('four')
  assert.equal(await putStatus(page, '/notes/windows.txt'), 200)
  assert.equal(onDisk('notes/windows.txt'), 'one\r\ntwo\r\nthree\r\nfour')
  await page.close()
})

test('leaving the editor with unsaved text asks first; saved or untouched text leaves freely', async () => {
  // Windows line ends: the editor holds them as "\n", which must not count as a change.
  put('notes/leave.txt', 'one\r\ntwo\r\n')
  const page = await pageAs()
  const questions = []
  let answer = 'dismiss'
  page.on('dialog', (dialog) => {
    questions.push(dialog.message())
    return answer === 'accept' ? dialog.accept() : dialog.dismiss()
  })
  const toFolder = async () => page.locator('.breadcrumbs a', { hasText: 'notes' }).click()
  const inFolder = () => page.waitForURL((url) => url.pathname === '/files/notes/')

  await page.goto(`${base}/files/notes/leave.txt`)
  await bodyEditor(page).waitFor()
  await toFolder()
  await inFolder()
  assert.deepEqual(questions, [])

  await page.goto(`${base}/files/notes/leave.txt`)
  await bodyEditor(page).waitFor()
  await retype(page, bodyEditor(page), 'changed')
  await toFolder()
  await eventually(() => questions.length === 1)
  assert.match(questions[0], /unsaved changes/)
  assert.equal(new URL(page.url()).pathname, '/files/notes/leave.txt')
  assert.equal(await textOf(bodyEditor(page)), 'changed')

  assert.equal(await putStatus(page, '/notes/leave.txt'), 200)
  await toFolder()
  await inFolder()
  assert.equal(questions.length, 1)

  await page.goto(`${base}/files/notes/leave.txt`)
  await bodyEditor(page).waitFor()
  await retype(page, bodyEditor(page), 'thrown away')
  answer = 'accept'
  await toFolder()
  await inFolder()
  assert.equal(questions.length, 2)
  assert.equal(onDisk('notes/leave.txt'), 'changed')
  await page.close()
})

test('a refused save reports the error and keeps the text; the next save succeeds', async () => {
  const writer = await createUser({ username: 'writer', password: 'writer-pass-1', allowEdit: true, allowNew: true })
  put('notes/draft.md', '---\ntitle: Draft\n---\n\nOriginal body.')
  const page = await pageAs('writer', 'writer-pass-1')
  await page.goto(`${base}/files/notes/draft.md`)
  await metadataEditor(page).waitFor()
  await retype(page, bodyEditor(page), 'Words I do not want to lose.')

  // The administrator takes the right to edit away while the file is open.
  await updateUser({ ...writer, allowEdit: false })
  assert.equal(await putStatus(page, '/notes/draft.md'), 403)
  await notice(page, 'Forbidden').waitFor()
  assert.equal(await textOf(bodyEditor(page)), 'Words I do not want to lose.')
  assert.equal(await textOf(metadataEditor(page)), '---\ntitle: Draft\n---')
  assert.equal(onDisk('notes/draft.md'), '---\ntitle: Draft\n---\n\nOriginal body.')

  await updateUser({ ...writer, allowEdit: true })
  assert.equal(await putStatus(page, '/notes/draft.md'), 200)
  assert.equal(onDisk('notes/draft.md'), '---\ntitle: Draft\n---\n\nWords I do not want to lose.')
  await page.close()
})

test('syntax modes are fetched when a file needs them, not with the page', async () => {
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  const scripts = []
  page.on('request', (r) => r.resourceType() === 'script' && scripts.push(new URL(r.url()).pathname))
  await signIn(page, base)
  await page.goto(`${base}/files/code/`)
  await page.locator('#listing, .listing').first().waitFor()
  assert.deepEqual(
    scripts.filter((s) => /\/(modes|codemirror|editor)[./]/.test(s)),
    [],
    'the login page and the listing load no editor code',
  )

  const modeScript = page.waitForResponse((r) => /^\/static\/js\/modes\/javascript\/javascript\.[\w-]+\.js$/.test(new URL(r.url()).pathname))
  await page.goto(`${base}/files/code/app.js`)
  assert.equal((await modeScript).status(), 200)
  await page.locator('form.editor.javascript').waitFor()
  // Code: line numbers, no wrapping, monospace.
  await page.locator('.editor-box.body .cm-lineNumbers').waitFor()
  assert.equal(await page.locator('.editor-box.body .cm-lineWrapping').count(), 0)
  // The keyword is drawn in another colour than the plain text around it.
  const keyword = page.locator('.cm-line span', { hasText: /^function$/ })
  await keyword.waitFor()
  const [keywordColour, lineColour] = await keyword.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el.closest('.cm-line')).color])
  assert.notEqual(keywordColour, lineColour)
  await screenshot(page, 'editor-code')

  // Moving on inside the page to a second file of the same kind does not fetch the mode again.
  const before = scripts.filter((s) => s.includes('/modes/javascript/')).length
  await page.locator('.breadcrumbs a', { hasText: 'code' }).click()
  await page.waitForURL((url) => url.pathname === '/files/code/')
  await page.getByRole('button', { name: 'other.js' }).dblclick()
  await page.locator('.cm-line span', { hasText: /^export$/ }).waitFor()
  assert.equal(scripts.filter((s) => s.includes('/modes/javascript/')).length, before)

  // Code blocks in Markdown are highlighted in the mode their fence names.
  await page.goto(`${base}/files/code/readme.md`)
  const fenced = page.locator('.cm-line span', { hasText: /^function$/ })
  await fenced.waitFor()
  const [fencedColour, fencedLine] = await fenced.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el.closest('.cm-line')).color])
  assert.notEqual(fencedColour, fencedLine)
  await page.close()
})

test('a mode that cannot be fetched leaves the file editable and savable as plain text', async () => {
  put('code/plain.py', 'def f():\n    return 1\n')
  const page = await pageAs()
  let refused = 0
  await page.route(/\/static\/js\/modes\/python\//, (route) => {
    refused++
    return route.abort()
  })
  await page.goto(`${base}/files/code/plain.py`)
  await page.locator('form.editor.py').waitFor()
  await eventually(() => refused > 0)
  await bodyEditor(page).waitFor()
  // Plain text: the keyword is not set apart from the line.
  assert.equal(await page.locator('.cm-line span', { hasText: /^def$/ }).count(), 0)
  await bodyEditor(page).click()
  await page.keyboard.press('Control+End')
  await page.keyboard.insertText('# still mine\n')
  assert.equal(await putStatus(page, '/code/plain.py'), 200)
  assert.equal(onDisk('code/plain.py'), 'def f():\n    return 1\n# still mine\n')
  await page.close()
})

test('preview: pictures leafed through by buttons and arrow keys; close goes to the folder', async () => {
  const page = await pageAs()
  await page.goto(`${base}/files/gallery/1.png`)
  const image = page.locator('.previewer img')
  await image.waitFor()
  assert.equal(await image.getAttribute('src'), '/api/download/gallery/1.png?&inline=true')
  await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth === 512))
  // The first file has no previous one.
  await page.getByRole('button', { name: 'Next' }).waitFor()
  assert.equal(await page.getByRole('button', { name: 'Previous' }).count(), 0)
  for (const name of ['Close', 'Rename', 'Delete', 'Download', 'Info']) {
    await page.locator('.preview-bar').getByRole('button', { name }).waitFor()
  }
  await screenshot(page, 'preview-image')
  await page.setViewportSize({ width: 390, height: 760 })
  await screenshot(page, 'preview-image-narrow')
  await page.setViewportSize({ width: 1280, height: 800 })

  await page.getByRole('button', { name: 'Next' }).click()
  await page.waitForURL((url) => url.pathname === '/files/gallery/2.png')
  await page.getByRole('button', { name: 'Previous' }).waitFor()
  await page.keyboard.press('ArrowLeft')
  await page.waitForURL((url) => url.pathname === '/files/gallery/1.png')
  await page.getByRole('button', { name: 'Next' }).waitFor()
  await page.keyboard.press('ArrowRight')
  await page.waitForURL((url) => url.pathname === '/files/gallery/2.png')
  await page.getByRole('button', { name: 'Next' }).waitFor()
  // Enter goes on too; the text file after the pictures opens in the editor for this user.
  await page.keyboard.press('Enter')
  await page.waitForURL((url) => url.pathname === '/files/gallery/3.txt')
  await bodyEditor(page).waitFor()

  await page.goto(`${base}/files/gallery/2.png`)
  await page.getByRole('button', { name: 'Next' }).waitFor()
  // Keys typed into a prompt are the prompt's: Enter there does not move on.
  await page.evaluate(() => {
    const input = document.createElement('input')
    input.id = 'typing-here'
    document.body.append(input)
  })
  await page.locator('#typing-here').press('Enter')
  await page.locator('#typing-here').press('ArrowRight')
  assert.equal(new URL(page.url()).pathname, '/files/gallery/2.png')
  // Nor while a prompt is open over the preview; a click beside the prompt closes it.
  await page.locator('.preview-bar').getByRole('button', { name: 'Info' }).click()
  await page.getByRole('dialog').waitFor()
  await page.keyboard.press('ArrowRight')
  await page.keyboard.press('ArrowLeft')
  assert.equal(new URL(page.url()).pathname, '/files/gallery/2.png')
  await page.mouse.click(20, 400)
  await page.getByRole('dialog').waitFor({ state: 'detached' })
  assert.equal(new URL(page.url()).pathname, '/files/gallery/2.png')

  await page.locator('.preview-bar').getByRole('button', { name: 'Close' }).click()
  await page.waitForURL((url) => url.pathname === '/files/gallery/')
  assert.equal(await page.locator('.previewer').count(), 0)
  await page.close()
})

test('preview: names with spaces, #, % and non-ASCII letters load and lead on', async () => {
  const page = await pageAs()
  await page.goto(`${base}/files/odd%20names/a%20b%231.png`)
  const image = page.locator('.previewer img')
  await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth === 192))
  await page.getByRole('button', { name: 'Next' }).click()
  await page.waitForURL((url) => decodeURIComponent(url.pathname) === '/files/odd names/c%d ü.png')
  await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth === 512))
  assert.equal(await page.locator('.preview-title').innerText(), 'c%d ü.png')
  await page.getByRole('button', { name: 'Previous' }).click()
  await page.waitForURL((url) => decodeURIComponent(url.pathname) === '/files/odd names/a b#1.png')
  await page.close()
})

test('preview of a text file for a user who may not edit; a folder that cannot be listed', async () => {
  await createUser({
    username: 'reader',
    password: 'reader-pass-1',
    rules: [{ allow: false, regex: true, path: '', regexp: { raw: '^/media/?$' } }],
  })
  const page = await pageAs('reader', 'reader-pass-1')
  await page.goto(`${base}/files/gallery/3.txt`)
  const text = page.locator('.previewer pre')
  await text.waitFor()
  assert.equal(await text.innerText(), 'Third in line.\nA plain text file.\n')
  // Without the right to edit: no Rename, no Delete; the last file has no next one.
  await page.getByRole('button', { name: 'Previous' }).waitFor()
  assert.equal(await page.getByRole('button', { name: 'Next' }).count(), 0)
  assert.equal(await page.locator('.preview-bar').getByRole('button', { name: 'Rename' }).count(), 0)
  assert.equal(await page.locator('.preview-bar').getByRole('button', { name: 'Delete' }).count(), 0)
  await page.locator('.preview-bar').getByRole('button', { name: 'Download' }).waitFor()
  await screenshot(page, 'preview-text')
  await page.keyboard.press('ArrowLeft')
  await page.waitForURL((url) => url.pathname === '/files/gallery/2.png')
  await page.locator('.previewer img').waitFor()

  // The file may be seen but its folder not listed: the preview says so and offers no neighbours.
  await page.goto(`${base}/files/media/paper.pdf`)
  await page.locator('.previewer object').waitFor()
  await notice(page, '403').waitFor()
  assert.equal(await page.locator('.preview-nav').count(), 0)
  await page.close()
})

test('preview of video, audio, PDF and other files', async () => {
  const page = await pageAs()
  const inline = (name) => `/api/download/media/${name}?&inline=true`

  await page.goto(`${base}/files/media/clip.mp4`)
  const video = page.locator('.previewer video')
  await video.waitFor({ state: 'attached' })
  assert.deepEqual(
    await video.evaluate((v) => [v.getAttribute('src'), v.autoplay, v.controls]),
    [inline('clip.mp4'), true, true],
  )
  // What browsers without video show instead, with the way to the file.
  assert.equal(
    (await video.textContent()).replace(/\s+/g, ' ').trim(),
    "Sorry, your browser doesn't support embedded videos, but don't worry, you can download it and watch it with your favorite video player!",
  )
  assert.equal(await video.locator('a', { hasText: 'download it' }).getAttribute('href'), '/api/download/media/clip.mp4')

  await page.goto(`${base}/files/media/song.mp3`)
  const audio = page.locator('.previewer audio')
  await audio.waitFor({ state: 'attached' })
  assert.deepEqual(await audio.evaluate((a) => [a.getAttribute('src'), a.autoplay, a.controls]), [inline('song.mp3'), true, true])

  await page.goto(`${base}/files/media/paper.pdf`)
  const object = page.locator('.previewer object')
  await object.waitFor({ state: 'attached' })
  assert.equal(await object.getAttribute('data'), inline('paper.pdf'))
  assert.equal(await object.getAttribute('type'), 'application/pdf')
  // The browser fetches it with the cookie alone.
  const served = await page.evaluate(async (url) => {
    const r = await fetch(url)
    return [r.status, r.headers.get('content-type'), (await r.text()).slice(0, 8)]
  }, inline('paper.pdf'))
  assert.deepEqual(served, [200, 'application/pdf', '%PDF-1.4'])

  await page.goto(`${base}/files/media/data.bin`)
  const link = page.locator('.previewer a.preview-download')
  await link.waitFor()
  assert.equal(await link.getAttribute('href'), '/api/download/media/data.bin')
  assert.equal((await link.innerText()).trim(), 'Download')
  assert.equal(await link.locator('svg').count(), 1)
  await page.close()
})

test('with a site generator: Publish and Schedule save through their own buttons; a schedule is used once', async () => {
  // A stand-in for Hugo that notes how it was run.
  const bin = tempDir('veldrun-e2e-hugo-')
  const calls = join(bin, 'calls.log')
  writeFileSync(join(bin, 'hugo'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${calls}"\nexit 0\n`)
  chmodSync(join(bin, 'hugo'), 0o755)
  const site = tempDir('veldrun-e2e-site-')
  mkdirSync(join(site, 'content'))
  writeFileSync(join(site, 'content/post.md'), '---\ntitle: Post\ndraft: true\n---\n\nBody.')
  const gen = await startServer({ args: ['--staticgen', 'hugo', '--scope', site], env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } })
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  try {
    await signIn(page, gen.url)
    await page.goto(`${gen.url}/files/content/post.md`)
    await bodyEditor(page).waitFor()
    const puts = []
    page.on('request', (r) => r.method() === 'PUT' && puts.push(r.headers()))
    const settled = (button, icon) => eventually(async () => (await page.locator(`#${button}-button [data-icon]`).getAttribute('data-icon')) === icon)

    await retype(page, bodyEditor(page), 'Published body.')
    assert.equal(await putStatus(page, '/content/post.md', () => page.locator('#publish-button').click()), 200)
    await settled('publish', 'done')
    assert.equal(puts[0].publish, 'true')
    assert.equal(readFileSync(join(site, 'content/post.md'), 'utf8'), '---\ntitle: Post\ndraft: true\n---\n\nPublished body.')
    assert.match(readFileSync(calls, 'utf8'), /^undraft .*post\.md$/m)

    await page.locator('#schedule-button').click()
    const when = page.getByRole('dialog').locator('input[type=datetime-local]')
    await when.fill('2031-04-05T06:07')
    assert.equal(await putStatus(page, '/content/post.md', () => page.getByRole('dialog').getByRole('button', { name: 'Schedule' }).click()), 200)
    await settled('schedule', 'done')
    assert.equal(puts[1].publish, 'false')
    assert.equal(puts[1].schedule, '2031-04-05T06:07')
    await settled('schedule', 'schedule')

    assert.equal(await putStatus(page, '/content/post.md'), 200)
    await settled('save', 'done')
    assert.equal(puts[2].publish, 'false')
    assert.equal(puts[2].schedule, undefined)
  } finally {
    await page.close()
    await gen.stop()
  }
})
