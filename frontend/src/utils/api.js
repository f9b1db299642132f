// Every request the client makes. Failures are what the server said (its response text), or the
// status where callers branch on it.
import { useStore } from '@/store'
import { removePrefix, downloadURL, websocketURL } from './url'

function base() {
  return useStore().baseURL
}

function headers(extra = {}) {
  const store = useStore()
  const h = { ...extra }
  if (!store.noAuth) h.Authorization = `Bearer ${store.jwt}`
  return h
}

async function request(method, url, { body, extra } = {}) {
  return globalThis.fetch(`${base()}/api${url}`, { method, headers: headers(extra), body })
}

// Resolves with the response when it has the wanted status, else rejects with its text.
async function expectStatus(res, status = 200) {
  if (res.status !== status) throw await res.text()
  return res
}

export async function fetchResource(path) {
  const res = await request('GET', `/resource${removePrefix(path)}`)
  if (res.status !== 200) throw new Error(String(res.status))
  return res.json()
}

export async function remove(path) {
  const res = await expectStatus(await request('DELETE', `/resource${removePrefix(path)}`))
  return res.text()
}

// Uploads go through XMLHttpRequest: fetch cannot report upload progress.
export function post(path, content = '', overwrite = false, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', `${base()}/api/resource${removePrefix(path)}`, true)
    for (const [k, v] of Object.entries(headers(overwrite ? { Action: 'override' } : {}))) xhr.setRequestHeader(k, v)
    if (typeof onProgress === 'function') xhr.upload.onprogress = onProgress
    xhr.onload = () => {
      if (xhr.status === 200) resolve(xhr.responseText)
      else if (xhr.status === 409) reject(409)
      else reject(xhr.responseText)
    }
    // The browser's error event says nothing readable; a refused or broken connection is all it means.
    xhr.onerror = () => reject(new Error('The upload did not reach the server (network error).'))
    xhr.send(content)
  })
}

export async function put(path, content = '', publish = false, date = '') {
  const extra = { Publish: String(publish) }
  if (date) extra.Schedule = date
  const res = await expectStatus(await request('PUT', `/resource${removePrefix(path)}`, { body: content, extra }))
  return res.text()
}

// Asks the server for a new post made from one of the site's archetypes; resolves with where the
// post now is.
export async function newArchetypePost(path, archetype) {
  const extra = { Archetype: encodeURIComponent(archetype) }
  const res = await expectStatus(await request('POST', `/resource${path}`, { extra }))
  return res.headers.get('Location')
}

async function moveCopy(items, copy) {
  await Promise.all(
    items.map(async (item) => {
      const extra = { Destination: removePrefix(item.to) }
      if (copy) extra.Action = 'copy'
      await expectStatus(await request('PATCH', `/resource${removePrefix(item.from)}`, { extra }))
    }),
  )
}

export const move = (items) => moveCopy(items, false)
export const copy = (items) => moveCopy(items, true)

export async function checksum(path, algo) {
  const res = await expectStatus(await request('GET', `/checksum${removePrefix(path)}?algo=${algo}`))
  return res.text()
}

function socket(endpoint, path, text, onMessage, onClose) {
  const ws = new WebSocket(websocketURL(window.location, base(), endpoint, removePrefix(path)))
  ws.onopen = () => ws.send(text)
  ws.onmessage = (event) => onMessage(event.data)
  ws.onclose = onClose
  return ws
}

export const command = (path, line, onMessage, onClose) => socket('command', path, line, onMessage, onClose)
export const search = (path, query, onMessage, onClose) => socket('search', path, query, onMessage, onClose)

export function download(format, ...paths) {
  window.open(downloadURL(base(), format, ...paths))
}

export async function getSettings() {
  return (await expectStatus(await request('GET', '/settings/'))).json()
}

export async function updateSettings(value, which) {
  const body = JSON.stringify({ what: 'settings', which, data: { [which]: value } })
  await expectStatus(await request('PUT', '/settings/', { body }))
}

export async function getUsers() {
  return (await expectStatus(await request('GET', '/users/'))).json()
}

export async function getUser(id) {
  return (await expectStatus(await request('GET', `/users/${id}`))).json()
}

export async function newUser(user) {
  const body = JSON.stringify({ what: 'user', which: 'new', data: user })
  const res = await expectStatus(await request('POST', '/users/', { body }), 201)
  return res.headers.get('Location')
}

export async function updateUser(user, which) {
  const body = JSON.stringify({ what: 'user', which: which || 'all', data: user })
  const res = await expectStatus(await request('PUT', `/users/${user.ID}`, { body }))
  return res.headers.get('Location')
}

export async function deleteUser(id) {
  await expectStatus(await request('DELETE', `/users/${id}`))
}

async function expectOK(res) {
  if (res.status !== 200) throw res.status
  return res
}

export async function getShare(path) {
  return (await expectOK(await request('GET', `/share${removePrefix(path)}`))).json()
}

export async function deleteShare(hash) {
  await expectOK(await request('DELETE', `/share/${hash}`))
}

export async function share(path, expires = '', unit = 'hours') {
  const query = expires !== '' ? `?expires=${expires}&unit=${unit}` : ''
  return (await expectOK(await request('POST', `/share${removePrefix(path)}${query}`))).json()
}

export { fetchResource as fetch }
