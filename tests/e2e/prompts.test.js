// The toolbar, its prompts, the sidebar and the search box end to end: every journey acts in the
// browser and checks the result on disk or through the API of the real server.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, existsSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { createHash } from 'node:crypto'
import { openBrowser, startServer, signIn, screenshot, api, eventually } from './lib/browser.js'

let server
let browser
let base
let asAdmin
let root

before(async () => {
  server = await startServer()
  browser = await openBrowser()
  base = server.url
  root = server.cwd
  asAdmin = await api(server, await server.login())
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

// A folder of its own for each journey, filled with the given files ("name/" makes a folder).
function fixture(dir, entries) {
  mkdirSync(join(root, dir), { recursive: true })
  for (const [name, content] of Object.entries(entries)) {
    if (name.endsWith('/')) mkdirSync(join(root, dir, name), { recursive: true })
    else writeFileSync(join(root, dir, name), content)
  }
}

async function openFolder(dir, { width = 1280, user } = {}) {
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height: 800 })
  if (user) await signIn(page, base, user.username, user.password)
  else await signIn(page, base)
  await page.goto(`${base}/files/${dir}`)
  await page.locator('#listing').waitFor()
  return page
}

const item = (page, name) => page.locator(`#listing .item[aria-label="${name}"]`)
const prompt = (page) => page.locator('.prompt')
const notice = (page, text) => page.locator('.notification').filter({ hasText: text }).first().waitFor()

async function select(page, ...names) {
  await item(page, names[0]).click()
  for (const name of names.slice(1)) await item(page, name).click({ modifiers: ['Control'] })
}

test('rename a selected file, with the name escaped as one segment', async () => {
  fixture('t-rename', { 'report.txt': 'r' })
  const page = await openFolder('t-rename/')
  await select(page, 'report.txt')
  await page.locator('#rename-button').click()
  const field = prompt(page).locator('input')
  assert.equal(await field.inputValue(), 'report.txt')
  assert.equal(await field.evaluate((el) => document.activeElement === el), true)
  await field.fill('  a b#1.txt ')
  await screenshot(page, 'prompt-rename')
  await field.press('Enter')
  await prompt(page).waitFor({ state: 'detached' })
  await item(page, 'a b#1.txt').waitFor()
  assert.ok(existsSync(join(root, 't-rename/a b#1.txt')))
  assert.ok(!existsSync(join(root, 't-rename/report.txt')))
  await page.close()
})

test('move with the folder browser: mark, unmark, go into a folder', async () => {
  fixture('t-move', { 'x.txt': 'x', 'dest/': '', 'dest/inner/': '', 'other/': '' })
  const page = await openFolder('t-move/')
  await select(page, 'x.txt')
  await page.locator('#move-button').click()
  const confirm = prompt(page).getByRole('button', { name: 'Move', exact: true })
  const entries = prompt(page).locator('.file-list li')
  assert.deepEqual(await entries.allInnerTexts(), ['..', 'dest', 'other'])
  assert.equal(await confirm.isDisabled(), true)
  assert.match(await prompt(page).locator('.navigating').innerText(), /Currently navigating on: \/files\/t-move\/\./)

  await entries.filter({ hasText: 'other' }).click()
  assert.equal(await confirm.isEnabled(), true)
  await entries.filter({ hasText: 'other' }).click()
  assert.equal(await confirm.isDisabled(), true)

  await entries.filter({ hasText: 'dest' }).dblclick()
  await prompt(page).locator('.navigating code', { hasText: '/files/t-move/dest/' }).waitFor()
  assert.deepEqual(await entries.allInnerTexts(), ['..', 'inner'])
  await screenshot(page, 'prompt-move')
  await confirm.click()
  await page.waitForURL(`${base}/files/t-move/dest/`)
  await item(page, 'x.txt').waitFor()
  await prompt(page).waitFor({ state: 'detached' })
  assert.ok(existsSync(join(root, 't-move/dest/x.txt')))
  assert.ok(!existsSync(join(root, 't-move/x.txt')))
  await page.close()
})

test('copy two files into a marked folder; a failure keeps the prompt open', async () => {
  fixture('t-copy', { 'y.txt': 'y', 'z z.txt': 'z', 'target/': '', 'other/': '' })
  const page = await openFolder('t-copy/')
  await select(page, 'y.txt', 'z z.txt')
  await page.locator('#copy-button').click()
  await prompt(page).getByText('Choose the place to copy your files:').waitFor()
  const entries = prompt(page).locator('.file-list li')
  const confirm = prompt(page).getByRole('button', { name: 'Copy', exact: true })

  // A source that vanished meanwhile fails on the server: the error shows and the prompt stays.
  rmSync(join(root, 't-copy/y.txt'))
  await entries.filter({ hasText: 'other' }).click()
  await confirm.click()
  await page.locator('.notification.error').first().waitFor()
  assert.equal(await prompt(page).isVisible(), true)
  assert.equal(new URL(page.url()).pathname, '/files/t-copy/')
  writeFileSync(join(root, 't-copy/y.txt'), 'y')

  await entries.filter({ hasText: 'target' }).click()
  await screenshot(page, 'prompt-copy')
  await confirm.click()
  await page.waitForURL(`${base}/files/t-copy/target/`)
  await item(page, 'z z.txt').waitFor()
  assert.deepEqual(readdirSync(join(root, 't-copy/target')).sort(), ['y.txt', 'z z.txt'])
  assert.ok(existsSync(join(root, 't-copy/y.txt')))
  await page.close()
})

test('delete a selection of two', async () => {
  fixture('t-del', { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c' })
  const page = await openFolder('t-del/')
  await select(page, 'a.txt', 'b.txt')
  await page.locator('#delete-button').click()
  await prompt(page).getByText('Are you sure you want to delete 2 file(s)?').waitFor()
  await screenshot(page, 'prompt-delete')
  await prompt(page).getByRole('button', { name: 'Delete' }).click()
  await item(page, 'a.txt').waitFor({ state: 'detached' })
  await item(page, 'b.txt').waitFor({ state: 'detached' })
  await item(page, 'c.txt').waitFor()
  assert.deepEqual(readdirSync(join(root, 't-del')), ['c.txt'])
  await page.close()
})

test('new folder and new file from the sidebar', async () => {
  fixture('t-new', {})
  const page = await openFolder('t-new/')
  await page.locator('.sidebar .new-folder').click()
  const field = prompt(page).locator('input')
  // An empty name does nothing and leaves the prompt open.
  await prompt(page).getByRole('button', { name: 'Create' }).click()
  assert.equal(await prompt(page).isVisible(), true)
  await field.fill(' new ')
  await screenshot(page, 'prompt-newDir')
  await field.press('Enter')
  await page.waitForURL(`${base}/files/t-new/new/`)
  assert.ok(existsSync(join(root, 't-new/new')))

  await page.locator('#listing').waitFor()
  await page.locator('.sidebar .new-file').click()
  await prompt(page).locator('input').fill('n 1.txt')
  await screenshot(page, 'prompt-newFile')
  await prompt(page).getByRole('button', { name: 'Create' }).click()
  await page.waitForURL(`${base}/files/t-new/new/n%201.txt`)
  assert.equal(readFileSync(join(root, 't-new/new/n 1.txt'), 'utf8'), '')
  await page.close()
})

test('download: one file plainly, a folder or nothing selected through the format prompt', async () => {
  fixture('t-dl', { 'sub/': '', 'sub/in.txt': 'in', 'f.txt': 'f' })
  const page = await openFolder('t-dl/')
  const opened = []
  await browser.context.route('**/api/download/**', (route) => {
    opened.push(route.request().url())
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'intercepted' })
  })
  const next = async (action) => {
    const before = opened.length
    await action()
    await eventually(() => opened.length > before)
    return opened[opened.length - 1]
  }
  try {
    await select(page, 'f.txt')
    assert.equal(await next(() => page.locator('#download-button').click()), `${base}/api/download/t-dl/f.txt?`)
    assert.equal(await page.locator('#download-button .counter').innerText(), '1')

    await item(page, 'sub').click()
    await page.locator('#download-button').click()
    const formats = prompt(page).locator('.formats button')
    assert.deepEqual(await formats.allInnerTexts(), ['zip', 'tar', 'tar.gz', 'tar.bz2', 'tar.xz'])
    await screenshot(page, 'prompt-download')
    assert.equal(await next(() => formats.filter({ hasText: 'tar.gz' }).click()), `${base}/api/download/t-dl/sub/?&format=targz`)
    await prompt(page).waitFor({ state: 'detached' })

    await item(page, 'sub').click()
    await page.locator('#download-button').click()
    assert.equal(await next(() => formats.filter({ hasText: /^zip$/ }).click()), `${base}/api/download/t-dl/?&format=zip`)

    await select(page, 'sub', 'f.txt')
    await page.locator('#download-button').click()
    const files = encodeURIComponent('/t-dl/sub/,/t-dl/f.txt')
    assert.equal(await next(() => formats.filter({ hasText: 'tar.xz' }).click()), `${base}/api/download/?files=${files}&&format=tarxz`)
  } finally {
    await browser.context.unroute('**/api/download/**')
    await page.close()
  }
})

test('info of a file with its SHA-256, and of two files', async () => {
  const content = 'checksum me\n'.repeat(50)
  fixture('t-info', { 'data.txt': content, 'more.txt': '12345' })
  const page = await openFolder('t-info/')
  await select(page, 'data.txt')
  await page.getByRole('button', { name: 'Info' }).click()
  await prompt(page).getByText('Display name: data.txt').waitFor()
  await prompt(page).getByText('Size: 600 B').waitFor()
  await prompt(page).locator('dd[data-algo=sha256] a').click()
  const digest = createHash('sha256').update(content).digest('hex')
  await prompt(page).locator('dd[data-algo=sha256] code', { hasText: digest }).waitFor()
  assert.equal(await prompt(page).locator('dd[data-algo=md5] a').innerText(), 'Show')
  await screenshot(page, 'prompt-info')
  await prompt(page).getByRole('button', { name: 'OK' }).click()

  await item(page, 'more.txt').click({ modifiers: ['Control'] })
  await page.getByRole('button', { name: 'Info' }).click()
  await prompt(page).getByText('2 files selected.').waitFor()
  await prompt(page).getByText('Size: 605 B').waitFor()
  assert.equal(await prompt(page).locator('.checksums').count(), 0)
  assert.equal(await prompt(page).getByText('Display name').count(), 0)
  await page.close()
})

test('share: permanent and expiring links, copy, public page, delete', async () => {
  fixture('t-share', { 's.txt': 'shared text' })
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
  const page = await openFolder('t-share/')
  await select(page, 's.txt')
  await page.getByRole('button', { name: 'Share' }).click()
  const permalink = prompt(page).getByRole('button', { name: 'Get Permanent Link' })
  await permalink.waitFor()
  const number = prompt(page).locator('.share-create input')
  assert.equal(await number.evaluate((el) => document.activeElement === el), true)
  assert.equal(await prompt(page).locator('.share-create select').inputValue(), 'hours')

  // An empty number does nothing.
  await number.press('Enter')
  assert.equal(await prompt(page).locator('.share-link').count(), 0)
  await number.fill('2')
  await number.press('Enter')
  // Relative times count whole units: a fresh two-hour link reads "in 1 hour" a moment later.
  const expiring = /^in (2 hours|1 hour)$/
  await prompt(page).locator('.share-link', { hasText: expiring }).waitFor()
  await permalink.click()
  await prompt(page).locator('.share-link', { hasText: 'Permanent' }).waitFor()
  assert.equal(await permalink.count(), 0)
  // The permanent link comes first although it was made last.
  const texts = await prompt(page).locator('.share-link a').allInnerTexts()
  assert.equal(texts.length, 2)
  assert.equal(texts[0], 'Permanent')
  assert.match(texts[1], expiring)
  await screenshot(page, 'prompt-share')

  const links = await (await asAdmin('/api/share/t-share/s.txt')).json()
  const permanent = links.find((l) => !l.expires)
  const href = await prompt(page).locator('.share-link a').first().getAttribute('href')
  assert.equal(href, `${base}/share/${permanent.hash}`)
  assert.equal(await prompt(page).locator('.share-link a').first().getAttribute('target'), '_blank')

  await prompt(page).locator('.share-link').first().locator('.copy-link').click()
  await notice(page, 'Link copied!')
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), href)

  const publicPage = await browser.context.newPage()
  await publicPage.goto(href)
  await publicPage.getByText('s.txt').first().waitFor()
  await publicPage.close()

  await prompt(page).locator('.share-link').first().locator('.delete-link').click()
  await permalink.waitFor()
  assert.equal(await prompt(page).locator('.share-link').count(), 1)
  assert.match(await prompt(page).locator('.share-link a').innerText(), expiring)
  const left = await (await asAdmin('/api/share/t-share/s.txt')).json()
  assert.deepEqual(left.map((l) => l.expires), [true])

  // Reopened, the prompt starts afresh from the server's list.
  await prompt(page).getByRole('button', { name: 'Close' }).click()
  await page.getByRole('button', { name: 'Share' }).click()
  await prompt(page).locator('.share-link', { hasText: expiring }).waitFor()
  assert.equal(await prompt(page).locator('.share-create input').inputValue(), '')
  await page.close()
})

test('search results and streamed command output', async () => {
  fixture('t-search', { 'alpha one.txt': 'a', 'beta/': '', 'beta/alpha2.md': 'b', 'gamma.txt': 'g' })
  writeFileSync(join(root, 't-search/tick.sh'), 'echo one\nsleep 2\necho two\ntouch made.txt\n')
  const user = { username: 'runner', password: 'runner-pass-1' }
  const data = { ...user, filesystem: '.', rules: [], allowCommands: true, allowEdit: true, allowNew: true, commands: ['echo', 'sh'], viewMode: 'list', locale: 'en' }
  const r = await asAdmin('/api/users/', { method: 'POST', body: JSON.stringify({ what: 'user', which: 'new', data }) })
  assert.equal(r.status, 201)

  const page = await openFolder('t-search/', { user })
  await page.locator('#search input').click()
  const box = page.locator('#search')
  const input = box.locator('input')
  assert.equal(await input.getAttribute('placeholder'), 'Search or execute a command...')
  await box.getByText('Search or use one of your supported commands: echo, sh.').waitFor()
  assert.equal(await page.evaluate(() => document.body.style.overflow), 'hidden')
  assert.equal(await input.evaluate((el) => document.activeElement === el), true)
  await screenshot(page, 'header-search')

  await box.getByRole('button', { name: 'PDF' }).click()
  assert.equal(await input.inputValue(), 'type:pdf ')
  await input.fill('alpha')
  await box.getByText('Press enter to search.').waitFor()
  await input.press('Enter')
  const hits = box.locator('.hits a')
  await eventually(async () => (await hits.count()) === 2)
  assert.deepEqual((await hits.allInnerTexts()).sort(), ['./alpha one.txt', './beta/alpha2.md'])
  assert.equal(await hits.filter({ hasText: 'alpha one' }).getAttribute('href'), '/files/t-search/alpha%20one.txt')
  await screenshot(page, 'header-search-results')

  await input.fill('sh tick.sh')
  await box.getByText('Press enter to execute.').waitFor()
  await input.press('Enter')
  const output = box.locator('pre.output')
  await output.filter({ hasText: 'one' }).waitFor()
  // The first line is on screen while the program still sleeps: output streams.
  assert.doesNotMatch(await output.innerText(), /two/)
  await output.filter({ hasText: 'two' }).waitFor()
  await screenshot(page, 'header-search-command')

  // Esc closes the box; the folder is fetched again and shows what the command made.
  await page.keyboard.press('Escape')
  await eventually(async () => (await page.evaluate(() => document.body.style.overflow)) === '')
  assert.equal(await input.inputValue(), '')
  await item(page, 'made.txt').waitFor()

  // A command the user lacks goes out as a search: no output, a search hit list or nothing.
  await page.locator('#search input').click()
  await input.fill('gamma')
  await input.press('Enter')
  await hits.filter({ hasText: './gamma.txt' }).waitFor()
  await page.close()
})

test('switch view toggles the stored mode and the icon', async () => {
  fixture('t-view', { 'v.txt': 'v', 'folder/': '' })
  const admin = await (await asAdmin('/api/users/1')).json()
  const put = await asAdmin('/api/users/1', { method: 'PUT', body: JSON.stringify({ what: 'user', which: 'partial', data: { ...admin, viewMode: 'mosaic' } }) })
  assert.equal(put.status, 200)
  const page = await openFolder('t-view/')
  const button = page.locator('#switch-view-button')
  assert.equal(await button.locator('[data-icon]').getAttribute('data-icon'), 'viewList')
  await screenshot(page, 'header-wide-mosaic')
  await button.click()
  await eventually(async () => (await (await asAdmin('/api/users/1')).json()).viewMode === 'list')
  await button.locator('[data-icon=viewModule]').waitFor()
  await page.locator('#listing.list').waitFor()
  await select(page, 'v.txt')
  await screenshot(page, 'header-wide-list')
  await button.click()
  await eventually(async () => (await (await asAdmin('/api/users/1')).json()).viewMode === 'mosaic')
  await page.locator('#listing.mosaic').waitFor()
  await page.close()
})

test('narrow screen: selection bar, more dropdown, sidebar', async () => {
  fixture('t-narrow', { 'n1.txt': '1', 'n2.txt': '2' })
  const page = await openFolder('t-narrow/', { width: 400 })
  const bar = page.locator('.selection-bar')
  await bar.waitFor({ state: 'attached' })
  assert.equal(await bar.locator('.selection-count').count(), 0)
  // One selected: all five actions fit beside the count on a small phone.
  await page.setViewportSize({ width: 360, height: 740 })
  await select(page, 'n1.txt')
  await bar.getByText('1 selected').waitFor()
  for (const label of ['Share', 'Rename', 'Copy file', 'Move file', 'Delete', 'More', 'Toggle sidebar']) {
    const box = await page.locator(`.app-header button[aria-label="${label}"]`).boundingBox()
    assert.ok(box && box.x >= 0 && box.x + box.width <= 360, `${label} on screen`)
  }
  await screenshot(page, 'header-narrow-one')
  await page.setViewportSize({ width: 400, height: 800 })
  await item(page, 'n2.txt').click({ modifiers: ['Control'] })
  await bar.getByText('2 selected').waitFor()
  for (const id of ['copy', 'move', 'delete']) assert.equal(await bar.locator(`#${id}-button`).isVisible(), true, id)
  assert.equal(await bar.locator('#rename-button').count(), 0)
  // The selection actions live only in the bar here.
  assert.equal(await page.locator('#dropdown #delete-button').count(), 0)
  assert.equal(await page.locator('#download-button').isVisible(), false)
  await screenshot(page, 'header-narrow')

  await page.getByRole('button', { name: 'More' }).click()
  await eventually(() => page.locator('#download-button').isVisible())
  await page.waitForTimeout(200)
  await screenshot(page, 'header-narrow-more')
  await page.getByRole('button', { name: 'Select' }).click()
  await eventually(async () => !(await page.locator('#download-button').isVisible()))
  await page.locator('#listing').getByText('Multiple selection enabled').waitFor()

  // With nothing selected the search button is back, and opens the box over the whole header.
  await page.keyboard.press('Escape')
  await bar.locator('.selection-count').waitFor({ state: 'detached' })
  await page.getByRole('button', { name: 'Search', exact: true }).click()
  await page.locator('#search.active input').waitFor()
  assert.equal(await page.locator('#search input').evaluate((el) => document.activeElement === el), true)
  await screenshot(page, 'header-narrow-search')
  await page.keyboard.press('Escape')
  await page.locator('#search.active').waitFor({ state: 'detached' })

  await page.getByRole('button', { name: 'Toggle sidebar' }).click()
  await page.locator('.sidebar.open').waitFor()
  await page.waitForTimeout(300)
  await screenshot(page, 'header-narrow-sidebar')
  await page.locator('.overlay').click({ position: { x: 380, y: 400 } })
  await page.locator('.sidebar.open').waitFor({ state: 'detached' })
  await page.close()
})

test('help, sidebar entries and the replace prompt of an upload conflict', async () => {
  fixture('t-misc', { 'dup.txt': 'old' })
  const page = await openFolder('t-misc/')
  const sidebar = page.locator('.sidebar')
  await sidebar.getByText('Logout').waitFor()
  assert.deepEqual(await sidebar.locator('.nav-item').allInnerTexts(), ['My files', 'New folder', 'New file', 'Settings', 'Logout'])
  assert.match(await sidebar.locator('.credits').innerText(), /^Veldrun v\S+$/)
  await screenshot(page, 'header-sidebar')

  await sidebar.locator('.help-link').click()
  assert.equal(await prompt(page).locator('.shortcuts li').count(), 9)
  await screenshot(page, 'prompt-help')
  await page.keyboard.press('Escape')
  await prompt(page).waitFor({ state: 'detached' })
  await sidebar.locator('.help-link').click()
  await page.locator('.overlay').click({ position: { x: 1200, y: 790 } })
  await prompt(page).waitFor({ state: 'detached' })

  await page.locator('#upload-input').setInputFiles({ name: 'dup.txt', mimeType: 'text/plain', buffer: Buffer.from('new') })
  await prompt(page).getByText('Do you wish to replace the existing one?').waitFor()
  await screenshot(page, 'prompt-replace')
  await prompt(page).getByRole('button', { name: 'Cancel' }).click()
  assert.equal(readFileSync(join(root, 't-misc/dup.txt'), 'utf8'), 'old')
  await page.locator('#upload-input').setInputFiles({ name: 'dup.txt', mimeType: 'text/plain', buffer: Buffer.from('new') })
  await prompt(page).getByRole('button', { name: 'Replace' }).click()
  await eventually(() => readFileSync(join(root, 't-misc/dup.txt'), 'utf8') === 'new')
  await page.close()
})

test('from the preview: info, rename to the new address, delete back to the folder', async () => {
  fixture('t-prev', { 'a.png': Buffer.alloc(64, 7), 'b.png': Buffer.alloc(32, 1) })
  const page = await openFolder('t-prev/')
  await page.goto(`${base}/files/t-prev/a.png`)
  const bar = page.locator('.preview')
  await bar.waitFor()

  await bar.getByRole('button', { name: 'Info' }).click()
  await prompt(page).getByText('Display name: a.png').waitFor()
  await prompt(page).getByText('Size: 64 B').waitFor()
  await prompt(page).locator('dd[data-algo=md5] a').click()
  await prompt(page).locator('dd[data-algo=md5] code', { hasText: createHash('md5').update(Buffer.alloc(64, 7)).digest('hex') }).waitFor()
  await prompt(page).getByRole('button', { name: 'OK' }).click()

  await bar.locator('#rename-button').click()
  await prompt(page).locator('input').fill('c d.png')
  await prompt(page).locator('input').press('Enter')
  await page.waitForURL(`${base}/files/t-prev/c%20d.png`)
  assert.ok(existsSync(join(root, 't-prev/c d.png')))

  await bar.locator('#delete-button').click()
  await prompt(page).getByText('Are you sure you want to delete this file/folder?').waitFor()
  await screenshot(page, 'prompt-delete-preview')
  await prompt(page).getByRole('button', { name: 'Delete' }).click()
  await page.waitForURL(`${base}/files/t-prev/`)
  await item(page, 'b.png').waitFor()
  assert.deepEqual(readdirSync(join(root, 't-prev')), ['b.png'])
  await page.close()
})

test('with Hugo: sidebar entries, a new post from an archetype, scheduling a save', async () => {
  // A stand-in for the generator program: "hugo new FILE --kind KIND" writes the post into content/.
  const bin = join(server.cwd, 'fake-bin')
  mkdirSync(bin, { recursive: true })
  writeFileSync(
    join(bin, 'hugo'),
    '#!/bin/sh\nif [ "$1" = new ]; then mkdir -p "content/$(dirname "$2")"; printf -- "---\\ntitle: %s\\nkind: %s\\n---\\n" "$2" "$4" > "content/$2"; fi\nexit 0\n',
    { mode: 0o755 },
  )
  const site = await startServer({ args: ['--staticgen', 'hugo'], env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } })
  try {
    await browser.context.clearCookies()
    const page = await browser.context.newPage()
    await signIn(page, site.url)
    await page.goto(`${site.url}/files/`)
    const sidebar = page.locator('.sidebar')
    await sidebar.getByText('Logout').waitFor()
    assert.deepEqual(await sidebar.locator('.nav-item').allInnerTexts(), [
      'My files', 'New folder', 'New file', 'Site Settings', 'Hugo New', 'Preview', 'Settings', 'Logout',
    ])
    await sidebar.getByText('Hugo New').click()
    const fields = prompt(page).locator('input')
    assert.equal(await fields.nth(1).inputValue(), 'default')
    assert.equal(await fields.nth(0).evaluate((el) => document.activeElement === el), true)
    await fields.nth(0).fill('hello')
    await screenshot(page, 'prompt-new-archetype')
    await fields.nth(0).press('Enter')
    await page.waitForURL(`${site.url}/files/content/hello.markdown`)
    assert.match(readFileSync(join(site.cwd, 'content/hello.markdown'), 'utf8'), /kind: default/)

    // The editor's toolbar: Save, Publish and Schedule.
    for (const id of ['save', 'publish', 'schedule']) await page.locator(`.app-header #${id}-button`).waitFor()
    const puts = []
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().includes('/api/resource/')) puts.push(r.headers())
    })
    await page.locator('#schedule-button').click()
    const date = prompt(page).locator('input[type=datetime-local]')
    assert.equal(await date.evaluate((el) => document.activeElement === el), true)
    // An empty date does nothing.
    await prompt(page).getByRole('button', { name: 'Schedule' }).click()
    assert.equal(await prompt(page).isVisible(), true)
    await date.fill('2030-01-02T03:04')
    await screenshot(page, 'prompt-schedule')
    await prompt(page).getByRole('button', { name: 'Schedule' }).click()
    await eventually(() => puts.length === 1)
    assert.equal(puts[0].schedule, '2030-01-02T03:04')
    assert.equal(puts[0].publish, 'false')
    await page.locator('#save-button').click()
    await eventually(() => puts.length === 2)
    assert.equal(puts[1].schedule, undefined)
    await page.close()
  } finally {
    await site.stop()
  }
})
