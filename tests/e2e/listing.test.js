// The file view and the listing end to end: browsing and sorting, the address of a folder reached
// without its slash, uploads (file chooser and desktop drops with the replace question), the
// keyboard clipboard, moves by drag and drop, deleting, shortcuts and a folder of 10,000 entries.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, readFileSync, existsSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { openBrowser, startServer, signIn, screenshot, api, eventually } from './lib/browser.js'

let server
let browser
let base
let asAdmin
let adminID

before(async () => {
  server = await startServer()
  browser = await openBrowser()
  base = server.url
  const token = await server.login()
  asAdmin = await api(server, token)
  adminID = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8')).ID
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

// A folder under the scope with the given files ({ name: content }) and folders (names ending "/").
function fixture(folder, entries) {
  const root = join(server.cwd, folder)
  mkdirSync(root, { recursive: true })
  for (const [name, content] of Object.entries(entries)) {
    if (name.endsWith('/')) mkdirSync(join(root, name), { recursive: true })
    else writeFileSync(join(root, name), content)
  }
  return root
}

async function setViewMode(viewMode) {
  const r = await asAdmin(`/api/users/${adminID}`, {
    method: 'PUT',
    body: JSON.stringify({ what: 'user', which: 'partial', data: { ID: adminID, viewMode, locale: 'en', css: '' } }),
  })
  assert.equal(r.status, 200)
}

async function openPage({ width = 1280, height = 800 } = {}) {
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height })
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  page.errors = errors
  await signIn(page, base)
  return page
}

async function openFolder(page, path) {
  await page.goto(`${base}/files/${path}`)
  await page.locator('#listing').waitFor()
}

const item = (page, name) => page.locator(`#listing .item[aria-label="${name}"]`)
const names = (page, group) => page.locator(`#listing .group.${group} .item .name`).allTextContents()
const selectedNames = async (page) => page.locator('#listing .item[aria-selected="true"] .name').allTextContents()
const cookie = async (name) => (await browser.context.cookies()).find((c) => c.name === name)
const dialogShown = async (page) => (await page.getByRole('dialog').count()) > 0

test('browsing: groups, item facts, sorting by the column headers, breadcrumbs', async () => {
  await setViewMode('mosaic')
  const root = fixture('browse', {
    'Beta/': '',
    'alpha/': '',
    'zeta.txt': 'z'.repeat(10),
    'kilo.bin': Buffer.alloc(1536),
    'Mike.png': Buffer.alloc(3000),
    'deep/a/b/c/d/': '',
  })
  const old = new Date('2020-01-02T03:04:05Z')
  utimesSync(join(root, 'zeta.txt'), old, old)
  const page = await openPage()
  await openFolder(page, 'browse/')
  assert.equal(await page.title(), 'browse')

  // Server order by name ascending, folders first, each group under its heading.
  assert.deepEqual(await names(page, 'folders'), ['alpha', 'Beta', 'deep'])
  assert.deepEqual(await names(page, 'files'), ['kilo.bin', 'Mike.png', 'zeta.txt'])
  assert.deepEqual(await page.locator('#listing .group-title').allTextContents(), ['Folders', 'Files'])
  // Each item keeps its index into the server's list.
  assert.equal(await item(page, 'kilo.bin').getAttribute('data-index'), '3')
  assert.equal(await item(page, 'kilo.bin').locator('.size').textContent(), '1.5 KB')
  assert.equal(await item(page, 'alpha').locator('.size').textContent(), '\u2014')
  const time = item(page, 'zeta.txt').locator('time')
  assert.equal(new Date(await time.getAttribute('datetime')).getTime(), old.getTime())
  assert.match(await time.textContent(), /years? ago/)
  assert.equal(await item(page, 'Mike.png').getAttribute('role'), 'button')
  assert.equal(await item(page, 'Mike.png').getAttribute('draggable'), 'true')

  // Mosaic tiles: a third of the width each at this size, set through the style rule.
  const tile = await item(page, 'kilo.bin').boundingBox()
  const group = await page.locator('#listing .group.files').boundingBox()
  assert.ok(Math.abs(tile.width - (group.width / 3 - 15)) < 2, `${tile.width} of ${group.width}`)
  await screenshot(page, 'listing-mosaic')

  const arrows = () => page.locator('#listing .header .sort svg').evaluateAll((els) => els.map((e) => e.dataset.arrow))
  assert.deepEqual(await arrows(), ['down', 'up', 'up'])

  // Name ascending → a click on Name sorts descending: files first, then folders.
  await page.locator('#listing .sort.name').click()
  await eventually(async () => (await names(page, 'files'))[0] === 'zeta.txt')
  assert.deepEqual(await names(page, 'folders'), ['deep', 'Beta', 'alpha'])
  assert.deepEqual(await page.locator('#listing .item .name').allTextContents(), ['deep', 'Beta', 'alpha', 'zeta.txt', 'Mike.png', 'kilo.bin'])
  const sort = await cookie('sort')
  const order = await cookie('order')
  assert.deepEqual([sort.value, order.value, sort.path, order.path], ['name', 'desc', '/', '/'])
  const lifetime = order.expires - Date.now() / 1000
  assert.ok(lifetime > 31535000 && lifetime <= 31536000, `lifetime ${lifetime}`)
  assert.deepEqual(await arrows(), ['up', 'up', 'up'])

  // Size ascending next, then the same column again reverses it.
  await page.locator('#listing .sort.size').click()
  await eventually(async () => (await names(page, 'files'))[0] === 'zeta.txt' && (await cookie('sort')).value === 'size')
  assert.deepEqual(await names(page, 'files'), ['zeta.txt', 'kilo.bin', 'Mike.png'])
  assert.equal((await cookie('order')).value, 'asc')
  assert.deepEqual(await arrows(), ['down', 'down', 'up'])
  await page.locator('#listing .sort.size').click()
  await eventually(async () => (await names(page, 'files'))[0] === 'Mike.png')
  assert.equal((await cookie('order')).value, 'desc')

  // Last modified sorts oldest first on the first click.
  await page.locator('#listing .sort.modified').click()
  await eventually(async () => (await cookie('sort')).value === 'modified')
  // Folders and files are mixed in time order by the server; each group keeps that order.
  await eventually(async () => (await names(page, 'files'))[0] === 'zeta.txt')
  // From another column, Name starts descending; a second click makes it ascending.
  await page.locator('#listing .sort.name').click()
  await eventually(async () => (await cookie('sort')).value === 'name' && (await cookie('order')).value === 'desc')
  await eventually(async () => (await names(page, 'folders'))[0] === 'deep')
  await page.locator('#listing .sort.name').click()
  await eventually(async () => (await cookie('order')).value === 'asc')
  await eventually(async () => (await names(page, 'folders'))[0] === 'alpha')

  // A double click opens a folder; deep paths keep four links, the first reading "...".
  await item(page, 'deep').dblclick()
  await page.waitForURL((url) => url.pathname === '/files/browse/deep/')
  await page.goto(`${base}/files/browse/deep/a/b/c/d/`)
  await page.locator('#listing .lonely').waitFor()
  const crumbs = page.locator('.breadcrumbs a')
  assert.deepEqual(await crumbs.allTextContents(), ['', '...', 'b', 'c', 'd'])
  assert.deepEqual(await crumbs.evaluateAll((els) => els.map((a) => a.getAttribute('href'))), [
    '/files/', '/files/browse/deep/a/', '/files/browse/deep/a/b/', '/files/browse/deep/a/b/c/', '/files/browse/deep/a/b/c/d/',
  ])
  await crumbs.nth(1).click()
  await page.waitForURL((url) => url.pathname === '/files/browse/deep/a/')
  assert.deepEqual(await page.locator('.breadcrumbs a').allTextContents(), ['', 'browse', 'deep', 'a'])
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('a folder reached without its slash gets it in place, and missing paths show the error view', async () => {
  fixture('noslash/my docs', { 'inner.txt': 'x' })
  const page = await openPage()
  await openFolder(page, '')
  await page.goto(`${base}/files/noslash/my%20docs`)
  await page.waitForURL((url) => url.pathname === '/files/noslash/my%20docs/')
  await item(page, 'inner.txt').waitFor()
  assert.equal(await page.locator('.breadcrumbs a').last().textContent(), 'my docs')
  // No extra history entry: one step back is the page before.
  await page.goBack()
  await page.waitForURL((url) => url.pathname === '/files/')
  await page.locator('#listing').waitFor()

  await page.goto(`${base}/files/noslash/absent/`)
  await page.locator('.error-view').waitFor()
  assert.equal(await page.locator('#listing').count(), 0)
  assert.equal(await page.locator('.breadcrumbs a').last().textContent(), 'absent')
  await page.close()
})

test('upload through the file chooser, and asking before replacing', async () => {
  const root = fixture('up', { 'keep.txt': 'old' })
  const page = await openPage()
  await openFolder(page, 'up/')
  await page.locator('#upload-input').setInputFiles([
    { name: 'new one.txt', mimeType: 'text/plain', buffer: Buffer.from('first') },
    { name: 'second.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(70000, 7) },
  ])
  await item(page, 'new one.txt').waitFor()
  await item(page, 'second.bin').waitFor()
  assert.equal(readFileSync(join(root, 'new one.txt'), 'utf8'), 'first')
  assert.equal(readFileSync(join(root, 'second.bin')).length, 70000)
  assert.equal(await page.locator('.progress').evaluate((el) => el.style.width), '0%')

  // A name already taken asks first; cancelling leaves the file alone.
  await page.locator('#upload-input').setInputFiles([{ name: 'keep.txt', mimeType: 'text/plain', buffer: Buffer.from('new') }])
  const prompt = page.locator('.prompt, [role=dialog]').filter({ hasText: 'Replace' })
  await prompt.waitFor()
  await page.getByRole('button', { name: 'Cancel' }).click()
  await prompt.waitFor({ state: 'detached' })
  assert.equal(readFileSync(join(root, 'keep.txt'), 'utf8'), 'old')

  await page.locator('#upload-input').setInputFiles([{ name: 'keep.txt', mimeType: 'text/plain', buffer: Buffer.from('new') }])
  await page.getByRole('button', { name: 'Replace' }).click()
  await eventually(() => readFileSync(join(root, 'keep.txt'), 'utf8') === 'new')
  assert.deepEqual(page.errors, [])
  await page.close()
})

// Drops files from "the desktop": a DataTransfer with files, dispatched on an element inside the
// target the way the browser does for a real drag.
async function dropFiles(page, selector, files) {
  await page.evaluate(
    ({ selector, files }) => {
      const dt = new DataTransfer()
      for (const f of files) dt.items.add(new File([f.content], f.name, { type: 'text/plain' }))
      const el = document.querySelector(selector)
      for (const type of ['dragenter', 'dragover', 'drop']) {
        el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }))
      }
    },
    { selector, files },
  )
}

test('files dropped on a folder go into it; a taken name asks, Replace overwrites both', async () => {
  const root = fixture('drop', { 'inbox/': '', 'inbox/taken.txt': 'before', 'here.txt': 'h' })
  const page = await openPage()
  await openFolder(page, 'drop/')
  // The uploads end in a reload of the listing; marking this one tells the next one from it.
  await page.locator('#listing').evaluate((el) => {
    el.dataset.stale = ''
  })

  // Dropped on the name inside the folder's tile: the folder is found by climbing from it.
  await dropFiles(page, '#listing .item[aria-label="inbox"] .name', [
    { name: 'taken.txt', content: 'after' },
    { name: 'fresh.txt', content: 'fresh' },
  ])
  await page.getByRole('button', { name: 'Replace' }).click()
  // An upload creates its file before the body arrives, so wait for the content, not the name.
  const onDisk = (name) => (existsSync(join(root, name)) ? readFileSync(join(root, name), 'utf8') : null)
  await eventually(() => onDisk('inbox/fresh.txt') === 'fresh' && onDisk('inbox/taken.txt') === 'after')
  // Nothing landed in the folder being shown.
  assert.equal(existsSync(join(root, 'fresh.txt')), false)

  // Dropped between the items: into the folder being shown, and without a conflict no question.
  await page.locator('#listing:not([data-stale]) .header').waitFor()
  await dropFiles(page, '#listing .header', [{ name: 'loose.txt', content: 'l' }])
  await item(page, 'loose.txt').waitFor()
  assert.equal(readFileSync(join(root, 'loose.txt'), 'utf8'), 'l')
  // The items went back to full opacity after the drop.
  assert.equal(await item(page, 'here.txt').evaluate((el) => getComputedStyle(el).opacity), '1')

  // Over an open file the page refuses a dropped file rather than letting the browser open it.
  await item(page, 'here.txt').dblclick()
  await page.waitForURL((url) => url.pathname === '/files/drop/here.txt')
  await page.locator('#listing').waitFor({ state: 'detached' })
  const kept = await page.evaluate(() => {
    const dt = new DataTransfer()
    dt.items.add(new File(['x'], 'x.txt'))
    return !document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }))
  })
  assert.equal(kept, true)
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('copy and cut with the keyboard, pasted into another folder', async () => {
  const root = fixture('clip', { 'a.txt': 'A', 'b.txt': 'B', 'c.txt': 'C', 'target/': '' })
  const page = await openPage()
  await openFolder(page, 'clip/')
  await item(page, 'a.txt').click()
  await item(page, 'c.txt').click({ modifiers: ['Control'] })
  assert.deepEqual(await selectedNames(page), ['a.txt', 'c.txt'])
  await page.keyboard.press('Control+c')

  await item(page, 'target').dblclick()
  await page.waitForURL((url) => url.pathname === '/files/clip/target/')
  await page.locator('#listing .lonely').waitFor()

  // Typing in a text field keeps Ctrl+V for the field.
  await page.evaluate(() => {
    const input = document.createElement('input')
    input.id = 'scratch-input'
    document.body.appendChild(input)
    input.focus()
  })
  await page.keyboard.press('Control+v')
  await new Promise((r) => setTimeout(r, 500))
  assert.equal(existsSync(join(root, 'target/a.txt')), false)
  await page.evaluate(() => document.getElementById('scratch-input').remove())

  await page.keyboard.press('Control+v')
  await item(page, 'c.txt').waitFor()
  await item(page, 'a.txt').waitFor()
  assert.equal(readFileSync(join(root, 'target/a.txt'), 'utf8'), 'A')
  assert.ok(existsSync(join(root, 'a.txt')), 'a copy leaves the original')

  // Cut: the file moves. The clipboard lives in the page, so the way there is by its links.
  await page.locator('.breadcrumbs a', { hasText: 'clip' }).click()
  await page.waitForURL((url) => url.pathname === '/files/clip/')
  await item(page, 'b.txt').click()
  await page.keyboard.press('Control+x')
  await item(page, 'target').dblclick()
  await page.waitForURL((url) => url.pathname === '/files/clip/target/')
  await item(page, 'a.txt').waitFor()
  await page.keyboard.press('Control+v')
  await item(page, 'b.txt').waitFor()
  assert.equal(existsSync(join(root, 'b.txt')), false)
  assert.equal(readFileSync(join(root, 'target/b.txt'), 'utf8'), 'B')
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('selection by pointer and a move by dragging onto a folder', async () => {
  await setViewMode('list')
  const entries = { 'dest/': '' }
  for (let i = 0; i < 9; i++) entries[`f${i}.txt`] = String(i)
  const root = fixture('drag', entries)
  const page = await openPage()
  await openFolder(page, 'drag/')

  // Shift ranges up and down from the one selected item; a selected item is dropped even with
  // Control held.
  await item(page, 'f3.txt').click()
  await item(page, 'f7.txt').click({ modifiers: ['Shift'] })
  assert.deepEqual(await selectedNames(page), ['f3.txt', 'f4.txt', 'f5.txt', 'f6.txt', 'f7.txt'])
  await item(page, 'f1.txt').click()
  await item(page, 'f5.txt').click({ modifiers: ['Shift'] })
  assert.deepEqual(await selectedNames(page), ['f1.txt', 'f2.txt', 'f3.txt', 'f4.txt', 'f5.txt'])
  await item(page, 'f2.txt').click({ modifiers: ['Control'] })
  assert.deepEqual(await selectedNames(page), ['f1.txt', 'f3.txt', 'f4.txt', 'f5.txt'])
  await screenshot(page, 'listing-list-selection')

  // Dragging a selected item carries the whole selection.
  await item(page, 'f3.txt').dragTo(item(page, 'dest'))
  // The moves run side by side and finish in any order.
  await eventually(() => [1, 3, 4, 5].every((n) => existsSync(join(root, `dest/f${n}.txt`))))
  await eventually(async () => (await item(page, 'f3.txt').count()) === 0)

  // Dragging an item outside the selection carries it alone.
  await item(page, 'f0.txt').click()
  await item(page, 'f8.txt').dragTo(item(page, 'dest'))
  await eventually(() => existsSync(join(root, 'dest/f8.txt')))
  assert.ok(existsSync(join(root, 'f0.txt')))
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('shortcuts: Esc, F1, F2 and Delete with their conditions, and deleting a selection', async () => {
  const root = fixture('keys', { 'one.txt': '1', 'two.txt': '2', 'three.txt': '3' })
  const page = await openPage()
  await openFolder(page, 'keys/')

  // Nothing selected: Delete and F2 do nothing.
  for (const key of ['Delete', 'F2']) {
    await page.keyboard.press(key)
    assert.equal(await dialogShown(page), false, key)
  }
  await item(page, 'one.txt').click()
  await item(page, 'two.txt').click({ modifiers: ['Control'] })
  await page.keyboard.press('F2')
  assert.equal(await dialogShown(page), false, 'F2 with two selected')

  // Esc clears the selection.
  await page.keyboard.press('Escape')
  assert.deepEqual(await selectedNames(page), [])
  const dialog = page.getByRole('dialog')
  await page.keyboard.press('F1')
  await dialog.getByRole('button', { name: 'OK' }).waitFor()
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })

  await item(page, 'one.txt').click()
  await page.keyboard.press('F2')
  await dialog.getByRole('button', { name: 'Rename' }).waitFor()
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })
  assert.deepEqual(await selectedNames(page), [])

  await item(page, 'one.txt').click()
  await item(page, 'two.txt').click({ modifiers: ['Control'] })
  await page.keyboard.press('Delete')
  await dialog.getByText('Are you sure you want to delete 2 file(s)?').waitFor()
  await dialog.getByRole('button', { name: 'Delete' }).click()
  await eventually(() => !existsSync(join(root, 'one.txt')) && !existsSync(join(root, 'two.txt')))
  await eventually(async () => (await item(page, 'one.txt').count()) === 0)
  assert.ok(existsSync(join(root, 'three.txt')))
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('with the toolbar: Upload button, Ctrl+S, Ctrl+F and multiple selection', async () => {
  const root = fixture('bar', { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', 'sub/': '' })
  const page = await openPage()
  await openFolder(page, 'bar/')

  // The Upload button opens the listing's file input.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#upload-button').click()])
  await chooser.setFiles([{ name: 'd.txt', mimeType: 'text/plain', buffer: Buffer.from('d') }])
  await item(page, 'd.txt').waitFor()
  assert.equal(readFileSync(join(root, 'd.txt'), 'utf8'), 'd')

  // Ctrl+S outside the editor presses Download: one selected file downloads at once.
  await item(page, 'b.txt').click()
  const [request] = await Promise.all([
    browser.context.waitForEvent('request', (r) => r.url().includes('/api/download/')),
    page.keyboard.press('Control+s'),
  ])
  assert.match(request.url(), /\/api\/download\/bar\/b\.txt\?$/)
  for (const p of browser.context.pages()) if (p !== page) await p.close()

  await page.keyboard.press('Control+f')
  await page.locator('#search.active').waitFor()
  await page.keyboard.press('Escape')
  await page.locator('#search.active').waitFor({ state: 'detached' })

  // Multiple-selection mode: plain clicks add, the banner's button ends the mode.
  await page.locator('.select-multiple').first().click()
  await page.locator('#listing.multiple .multiple-banner').waitFor()
  await item(page, 'a.txt').click()
  await item(page, 'c.txt').click()
  assert.deepEqual(await selectedNames(page), ['a.txt', 'c.txt'])
  await screenshot(page, 'listing-multiple')
  await page.locator('.multiple-banner button').click()
  await page.locator('#listing.multiple').waitFor({ state: 'detached' })
  await item(page, 'b.txt').click()
  assert.deepEqual(await selectedNames(page), ['b.txt'])
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('without the right to edit, Delete and F2 do nothing', async () => {
  fixture('ro', { 'only.txt': 'x' })
  const data = { username: 'reader', password: 'reader-pass-1', filesystem: '.', rules: [], commands: [], allowEdit: false, allowNew: false, viewMode: 'mosaic', locale: 'en' }
  const r = await asAdmin('/api/users/', { method: 'POST', body: JSON.stringify({ what: 'user', which: 'new', data }) })
  assert.equal(r.status, 201)
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await signIn(page, base, 'reader', 'reader-pass-1')
  await openFolder(page, 'ro/')
  await item(page, 'only.txt').click()
  for (const key of ['Delete', 'F2']) {
    await page.keyboard.press(key)
    assert.equal(await page.getByRole('dialog').count(), 0, key)
  }
  // Help is for everyone.
  await page.keyboard.press('F1')
  await page.getByRole('dialog').waitFor()
  await page.close()
})

test('a folder of 10,000 entries opens, scrolls and selects by the right index', async () => {
  await setViewMode('list')
  const root = fixture('many', {})
  for (let i = 0; i < 10000; i++) writeFileSync(join(root, `entry-${String(i).padStart(5, '0')}.txt`), '')
  mkdirSync(join(root, 'sub'))
  const page = await openPage()
  await page.goto(`${base}/files/many/`, { timeout: 120000 })
  await item(page, 'entry-00000.txt').waitFor({ timeout: 120000 })
  const drawn = await page.locator('#listing .item').count()
  assert.ok(drawn < 300, `${drawn} items drawn`)

  // The page is as tall as all rows; the bottom shows the last entries.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
  await item(page, 'entry-09999.txt').waitFor()
  assert.equal(await item(page, 'entry-09999.txt').getAttribute('data-index'), '10000')
  assert.ok((await page.locator('#listing .item').count()) < 300)
  // The column header stays under the top bar.
  assert.equal(await page.locator('#listing .header').evaluate((el) => el.style.top), '64px')
  assert.ok((await page.locator('#listing .header').boundingBox()).y <= 70)

  await item(page, 'entry-09990.txt').click()
  await item(page, 'entry-09999.txt').click({ modifiers: ['Shift'] })
  assert.equal((await selectedNames(page)).length, 10)

  // Half way down, the entries drawn are those of that height.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2))
  await eventually(async () => {
    const shown = await page.locator('#listing .group.files .item').evaluateAll((els) => els.map((e) => Number(e.dataset.index)))
    return shown.length > 0 && shown[0] > 4000 && shown.at(-1) < 6000
  })
  await page.evaluate(() => window.scrollTo(0, 0))
  await item(page, 'sub').waitFor()
  assert.equal(await page.locator('#listing .header').evaluate((el) => el.style.top), '112px')

  // In tiles too.
  await setViewMode('mosaic')
  await page.goto(`${base}/files/many/`, { timeout: 120000 })
  await item(page, 'entry-00000.txt').waitFor({ timeout: 120000 })
  assert.ok((await page.locator('#listing .item').count()) < 300)
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
  await item(page, 'entry-09999.txt').waitFor()
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('screens: list rows, the empty folder and a narrow screen with a selection', async () => {
  fixture('screens', {
    'Documents/': '',
    'Pictures/': '',
    'report 2026.pdf': Buffer.alloc(734003),
    'holiday.jpg': Buffer.alloc(2400000),
    'notes.md': '# Notes',
    'theme.mp3': Buffer.alloc(5300000),
    'clip.mp4': Buffer.alloc(15000000),
    'empty/': '',
  })
  await setViewMode('list')
  const page = await openPage()
  await openFolder(page, 'screens/')
  await item(page, 'notes.md').click()
  await screenshot(page, 'listing-list')

  const narrowList = await openPage({ width: 390, height: 760 })
  await openFolder(narrowList, 'screens/')
  await screenshot(narrowList, 'listing-list-narrow')
  await narrowList.close()

  await openFolder(page, 'screens/empty/')
  await page.locator('#listing .lonely').waitFor()
  assert.equal(await page.locator('#upload-input').count(), 1)
  await screenshot(page, 'listing-empty')
  await page.close()

  await setViewMode('mosaic')
  const narrow = await openPage({ width: 390, height: 760 })
  await openFolder(narrow, 'screens/')
  const tile = await item(narrow, 'notes.md').boundingBox()
  const group = await narrow.locator('#listing .group.files').boundingBox()
  assert.ok(Math.abs(tile.width - (group.width - 15)) < 2, 'one column')
  await item(narrow, 'holiday.jpg').click()
  await item(narrow, 'notes.md').click({ modifiers: ['Control'] })
  await screenshot(narrow, 'listing-narrow')

  // Wider again: the tiles follow the window.
  await narrow.setViewportSize({ width: 1280, height: 800 })
  await eventually(async () => {
    const t = await item(narrow, 'notes.md').boundingBox()
    const g = await narrow.locator('#listing .group.files').boundingBox()
    return Math.abs(t.width - (g.width / 3 - 15)) < 2
  })
  await narrow.close()
})
