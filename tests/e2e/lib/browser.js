// Debian's chromium driven by playwright-core, against the real executable on a free port.
import { chromium } from 'playwright-core'
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

export { startServer, eventually } from '../../api/lib/server.js'

const here = dirname(fileURLToPath(import.meta.url))
export const SCREENS = join(here, '..', 'screens')

// A fresh profile each time: no cookies, caches or service workers left from an earlier run.
export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'veldrun-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

export async function screenshot(page, name) {
  mkdirSync(SCREENS, { recursive: true })
  await page.screenshot({ path: join(SCREENS, `${name}.png`), fullPage: true })
}

// Signs in through the form and waits for the file view.
export async function signIn(page, base, username = 'admin', password = 'wexom') {
  await page.goto(`${base}/login`)
  await page.locator('input[name=username]').fill(username)
  await page.locator('input[name=password]').fill(password)
  await page.getByRole('button', { name: 'Login' }).click()
  await page.waitForURL((url) => !url.pathname.endsWith('/login'))
}

// The API as an administrator, for setting up and checking what the browser did.
export async function api(server, token) {
  return (path, init = {}) =>
    server.fetch(path, { ...init, headers: { Authorization: `Bearer ${token}`, ...(init.headers || {}) } })
}
