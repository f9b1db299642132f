// The settings views end to end: profile (language, password), global settings (stylesheet,
// commands), the user list and editor, and the administrator-only routes.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { openBrowser, startServer, signIn, screenshot, api } from './lib/browser.js'

let server
let browser
let base
let asAdmin

before(async () => {
  server = await startServer()
  browser = await openBrowser()
  base = server.url
  asAdmin = await api(server, await server.login())
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

async function adminPage() {
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await signIn(page, base)
  return page
}

const notice = (page, text) => page.locator('.notification').filter({ hasText: text }).first().waitFor()

async function createUser(fields) {
  const data = { username: 'u', password: 'pw-123456', filesystem: '.', rules: [], commands: [], ...fields }
  const r = await asAdmin('/api/users/', { method: 'POST', body: JSON.stringify({ what: 'user', which: 'new', data }) })
  assert.equal(r.status, 201)
  return Number(r.headers.get('location').split('/').pop())
}

test('user management: create with rules, edit, delete', async () => {
  const page = await adminPage()
  await page.goto(`${base}/settings/users`)
  await page.getByRole('heading', { name: 'Users' }).waitFor()
  await page.getByRole('cell', { name: 'admin', exact: true }).waitFor()
  await screenshot(page, 'settings-users')

  await page.getByRole('link', { name: 'New' }).click()
  await page.waitForURL((url) => url.pathname === '/settings/users/new')
  await page.getByRole('heading', { name: 'New User' }).waitFor()
  assert.equal(await page.locator('input[name=password]').getAttribute('placeholder'), '')
  await page.locator('input[name=username]').fill('carla')
  await page.locator('input[name=password]').fill('carla-pass-1')
  await page.locator('input[name=scope]').fill('.')
  await page.locator('input[name=commands]').fill('git svn')
  await page.locator('textarea[name=rules]').fill('allow /public\ndisallow regex \\.secret$\nbogus line')

  // Administrator checks and locks the permission boxes and frees the password.
  await page.locator('input[name=lockPassword]').check()
  await page.locator('input[name=admin]').check()
  for (const name of ['allowNew', 'allowEdit', 'allowCommands']) {
    assert.equal(await page.locator(`input[name=${name}]`).isChecked(), true, name)
    assert.equal(await page.locator(`input[name=${name}]`).isDisabled(), true, name)
  }
  assert.equal(await page.locator('input[name=lockPassword]').isChecked(), false)
  assert.equal(await page.locator('input[name=lockPassword]').isDisabled(), true)
  await page.locator('input[name=admin]').uncheck()
  assert.equal(await page.locator('input[name=allowEdit]').isChecked(), true)
  await page.locator('input[name=allowCommands]').uncheck()
  await screenshot(page, 'settings-user-new')

  await page.getByRole('button', { name: 'Save' }).click()
  await notice(page, 'User created!')
  await page.waitForURL((url) => /^\/settings\/users\/\d+$/.test(url.pathname))
  const id = Number(new URL(page.url()).pathname.split('/').pop())
  await page.getByRole('heading', { name: 'User carla' }).waitFor()
  assert.equal(await page.locator('textarea[name=rules]').inputValue(), 'allow /public\ndisallow regex \\.secret$')
  assert.equal(await page.locator('input[name=password]').getAttribute('placeholder'), '(leave blank to avoid changes)')

  const stored = await (await asAdmin(`/api/users/${id}`)).json()
  assert.equal(stored.username, 'carla')
  assert.deepEqual(stored.commands, ['git', 'svn'])
  assert.deepEqual(
    stored.rules.map((r) => [r.allow, r.path, r.regex, r.regexp?.raw ?? '']),
    [[true, '/public', false, ''], [false, '', true, '\\.secret$']],
  )
  assert.deepEqual([stored.admin, stored.allowNew, stored.allowEdit, stored.allowCommands], [false, true, true, false])
  const login = await server.fetch('/api/auth/get', { method: 'POST', body: JSON.stringify({ username: 'carla', password: 'carla-pass-1' }) })
  assert.equal(login.status, 200)

  // Edit: an empty commands field saves an empty list; the password stays.
  await page.locator('input[name=commands]').fill('')
  await page.locator('textarea[name=css]').fill('body { color: teal; }')
  await page.getByRole('button', { name: 'Save' }).click()
  await notice(page, 'User updated!')
  const edited = await (await asAdmin(`/api/users/${id}`)).json()
  assert.deepEqual(edited.commands, [])
  assert.equal(edited.css, 'body { color: teal; }')
  assert.equal(edited.rules.length, 2)
  const again = await server.fetch('/api/auth/get', { method: 'POST', body: JSON.stringify({ username: 'carla', password: 'carla-pass-1' }) })
  assert.equal(again.status, 200)

  // Delete, through the confirmation card.
  await page.getByRole('button', { name: 'Delete' }).click()
  const dialog = page.getByRole('dialog')
  await dialog.getByText('Are you sure you want to delete this user?').waitFor()
  assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).evaluate((b) => b === document.activeElement), true)
  await screenshot(page, 'settings-user-delete')
  await dialog.getByRole('button', { name: 'Delete' }).click()
  await notice(page, 'User deleted!')
  await page.waitForURL((url) => url.pathname === '/settings/users')
  assert.equal((await asAdmin(`/api/users/${id}`)).status, 404)
  await page.close()
})

test('an unknown user sends the editor to the new-user form', async () => {
  const page = await adminPage()
  await page.goto(`${base}/settings/users/9999`)
  await page.waitForURL((url) => url.pathname === '/settings/users/new')
  await page.getByRole('heading', { name: 'New User' }).waitFor()
  await page.close()
})

test('profile: language switch, password change with matching marks', async () => {
  const id = await createUser({ username: 'dora', password: 'dora-pass-1' })
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await signIn(page, base, 'dora', 'dora-pass-1')
  await page.goto(`${base}/settings/profile`)
  await page.getByRole('heading', { name: 'Profile Settings' }).waitFor()
  // No administrator: no settings navigation bar.
  assert.equal(await page.locator('.settings-nav').count(), 0)

  const [first, second] = [page.locator('input[name=password]'), page.locator('input[name=password-confirm]')]
  assert.equal(await first.getAttribute('class'), 'input')
  await first.fill('dora-new-2')
  await second.fill('dora-new')
  assert.match(await second.getAttribute('class'), /mismatch/)
  await second.fill('dora-new-2')
  assert.match(await second.getAttribute('class'), /\bmatch\b/)
  await screenshot(page, 'settings-profile')
  await page.getByRole('button', { name: 'Update' }).nth(1).click()
  await notice(page, 'Password updated!')
  const login = await server.fetch('/api/auth/get', { method: 'POST', body: JSON.stringify({ username: 'dora', password: 'dora-new-2' }) })
  assert.equal(login.status, 200)

  await page.locator('#profile-language').selectOption('de')
  await page.locator('#profile-css').fill('.credits { letter-spacing: 3px; }')
  await page.getByRole('button', { name: 'Update' }).first().click()
  await notice(page, 'Einstellungen aktualisiert!')
  await page.getByRole('heading', { name: 'Profileinstellungen' }).waitFor()
  assert.equal(await page.locator('.credits').evaluate((e) => getComputedStyle(e).letterSpacing), '3px')
  const stored = await (await asAdmin(`/api/users/${id}`)).json()
  assert.equal(stored.locale, 'de')
  // The language stays after a reload: it comes back with the renewed token.
  await page.reload()
  await page.getByRole('heading', { name: 'Profileinstellungen' }).waitFor()
  await page.close()
})

test('non-administrators are sent to /403 from administrator routes', async () => {
  await createUser({ username: 'emil', password: 'emil-pass-1' })
  await browser.context.clearCookies()
  const page = await browser.context.newPage()
  await signIn(page, base, 'emil', 'emil-pass-1')
  for (const path of ['/settings/users', '/settings/users/1', '/settings/global']) {
    await page.goto(base + path)
    await page.waitForURL((url) => url.pathname === '/403')
    await page.getByText("You're not welcome here.").waitFor()
  }
  await screenshot(page, 'error-403')
  await page.close()
})

test('global settings: stylesheet applied at once and on later pages, commands saved', async () => {
  const page = await adminPage()
  await page.goto(`${base}/settings/global`)
  await page.getByRole('heading', { name: 'Commands' }).waitFor()
  await page.locator('#global-css').fill('.app-header { border-bottom-width: 7px; }')
  await page.getByRole('button', { name: 'Update' }).first().click()
  await notice(page, 'Settings updated!')
  const width = () => page.locator('.app-header').evaluate((e) => getComputedStyle(e).borderBottomWidth)
  assert.equal(await width(), '7px')

  await page.getByText('Before Save', { exact: true }).click()
  await page.locator('textarea[name=before_save]').fill('echo one\necho two\n')
  await page.getByText('After Save', { exact: true }).click()
  await page.locator('textarea[name=after_save]').fill('')
  await screenshot(page, 'settings-global')
  await page.getByRole('button', { name: 'Update' }).last().click()
  await notice(page, 'Commands updated!')
  const settings = await (await asAdmin('/api/settings/')).json()
  assert.deepEqual(settings.commands.before_save, ['echo one', 'echo two'])
  assert.deepEqual(settings.commands.after_save, [])
  assert.equal(settings.css, '.app-header { border-bottom-width: 7px; }')

  await page.goto(`${base}/files/`)
  await page.locator('.app-header').waitFor()
  assert.equal(await width(), '7px')
  await page.close()
})
