import { useStore } from '@/store'
import { router } from '@/router'
import { getCookie, setCookie, cookiePath } from './cookie'
import { tokenUser } from './token'

const networkFailure = 'Could not finish the request'

// A token is kept three ways: the cookie (for downloads, media and websockets, and for renewal
// after a reload), the store (the Authorization header) and the user it describes.
export function parseToken(token) {
  const store = useStore()
  setCookie('auth', token, { path: cookiePath(store.baseURL), maxAge: 86400 })
  const user = tokenUser(token)
  store.setJWT(token)
  store.setUser(user)
}

async function tokenRequest(url, init) {
  let res
  try {
    res = await globalThis.fetch(url, init)
  } catch {
    throw new Error(networkFailure)
  }
  const text = await res.text()
  if (res.status !== 200) throw new Error(text)
  parseToken(text)
}

export function loggedIn() {
  const store = useStore()
  const headers = store.noAuth ? {} : { Authorization: `Bearer ${getCookie('auth')}` }
  return tokenRequest(`${store.baseURL}/api/auth/renew`, { method: 'GET', headers })
}

export function login(username, password, captcha) {
  const store = useStore()
  const body = JSON.stringify({ username, password, recaptcha: captcha })
  return tokenRequest(`${store.baseURL}/api/auth/get`, { method: 'POST', body })
}

export function logout() {
  const store = useStore()
  setCookie('auth', '', { path: cookiePath(store.baseURL), maxAge: 0 })
  router.push('/login')
}
