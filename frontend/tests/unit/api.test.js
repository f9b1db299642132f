import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { useStore } from '@/store'
import * as api from '@/utils/api'

// A stand-in for the browser's fetch that records each request and answers from a queue.
let calls
let answers
function answer(status, body = '', headers = {}) {
  answers.push(new Response(status === 204 ? null : body, { status, headers }))
}

beforeEach(() => {
  setActivePinia(createPinia())
  const store = useStore()
  store.baseURL = '/b'
  store.jwt = 'tok'
  calls = []
  answers = []
  vi.stubGlobal('fetch', async (url, init) => {
    calls.push({ url, method: init.method, headers: init.headers, body: init.body })
    return answers.shift() ?? new Response('', { status: 200 })
  })
})

describe('API client requests', () => {
  it.each([
    ['getSettings', () => api.getSettings(), 'GET', '/b/api/settings/', undefined, '{}'],
    ['updateSettings', () => api.updateSettings('a{}', 'css'), 'PUT', '/b/api/settings/', { what: 'settings', which: 'css', data: { css: 'a{}' } }],
    ['getUsers', () => api.getUsers(), 'GET', '/b/api/users/', undefined, '[]'],
    ['getUser', () => api.getUser('base'), 'GET', '/b/api/users/base', undefined, '{}'],
    ['updateUser default', () => api.updateUser({ ID: 7 }), 'PUT', '/b/api/users/7', { what: 'user', which: 'all', data: { ID: 7 } }],
    ['updateUser partial', () => api.updateUser({ ID: 7, locale: 'de' }, 'partial'), 'PUT', '/b/api/users/7', { what: 'user', which: 'partial', data: { ID: 7, locale: 'de' } }],
    ['deleteUser', () => api.deleteUser(7), 'DELETE', '/b/api/users/7', undefined],
    ['remove', () => api.remove('/files/a b.txt'), 'DELETE', '/b/api/resource/a b.txt', undefined],
    ['checksum', () => api.checksum('/files/x', 'md5'), 'GET', '/b/api/checksum/x?algo=md5', undefined],
    ['share with expiry', () => api.share('/files/d/', '2', 'days'), 'POST', '/b/api/share/d/?expires=2&unit=days', undefined, '{}'],
    ['share permanent', () => api.share('/files/d/'), 'POST', '/b/api/share/d/', undefined, '{}'],
    ['deleteShare', () => api.deleteShare('abc'), 'DELETE', '/b/api/share/abc', undefined],
  ])('%s', async (_, call, method, url, body, responseBody = '') => {
    answer(200, responseBody)
    await call()
    expect(calls).toHaveLength(1)
    expect(calls[0].method).toBe(method)
    expect(calls[0].url).toBe(url)
    expect(calls[0].headers.Authorization).toBe('Bearer tok')
    expect(calls[0].headers['Content-Type']).toBeUndefined()
    expect(calls[0].body === undefined ? undefined : JSON.parse(calls[0].body)).toEqual(body)
  })

  it('leaves the Authorization header out without authentication', async () => {
    useStore().noAuth = true
    answer(200, '[]')
    await api.getUsers()
    expect(calls[0].headers.Authorization).toBeUndefined()
  })

  it('put always says whether to publish and adds the schedule only when given', async () => {
    await api.put('/files/p.md', 'text', true, '2030-01-02T03:04')
    await api.put('/files/p.md', 'text')
    expect(calls[0].headers).toMatchObject({ Publish: 'true', Schedule: '2030-01-02T03:04' })
    expect(calls[0].body).toBe('text')
    expect(calls[1].headers.Publish).toBe('false')
    expect(calls[1].headers.Schedule).toBeUndefined()
  })

  it('a post from an archetype names it escaped and gives the Location of a 200', async () => {
    answer(200, '', { Location: '/files/content/a.markdown' })
    expect(await api.newArchetypePost('/a.markdown', 'my kind')).toBe('/files/content/a.markdown')
    expect(calls[0]).toMatchObject({ method: 'POST', url: '/b/api/resource/a.markdown' })
    expect(calls[0].headers).toMatchObject({ Archetype: 'my%20kind', Authorization: 'Bearer tok' })
    answer(500, 'hugo failed\n')
    await expect(api.newArchetypePost('/a.markdown', 'default')).rejects.toBe('hugo failed\n')
  })

  it('move and copy send one PATCH per item with the destination', async () => {
    await api.copy([{ from: '/files/a', to: '/files/b/a' }, { from: '/files/c', to: '/files/b/c' }])
    expect(calls.map((c) => [c.method, c.url, c.headers.Destination, c.headers.Action])).toEqual([
      ['PATCH', '/b/api/resource/a', '/b/a', 'copy'],
      ['PATCH', '/b/api/resource/c', '/b/c', 'copy'],
    ])
    await api.move([{ from: '/files/a', to: '/files/z' }])
    expect(calls[2].headers.Action).toBeUndefined()
  })
})

describe('API client results', () => {
  it('newUser gives the Location of a 201 and fails on any other status', async () => {
    answer(201, '', { Location: '/settings/users/5' })
    expect(await api.newUser({ username: 'x' })).toBe('/settings/users/5')
    expect(JSON.parse(calls[0].body)).toEqual({ what: 'user', which: 'new', data: { username: 'x' } })
    answer(200, '')
    await expect(api.newUser({})).rejects.toBe('')
    answer(409, 'Conflict\n')
    await expect(api.newUser({})).rejects.toBe('Conflict\n')
  })

  it('fetch fails with the status code as the message', async () => {
    answer(200, '{"name":"a"}')
    expect(await api.fetch('/files/a')).toEqual({ name: 'a' })
    expect(calls[0].url).toBe('/b/api/resource/a')
    answer(404, 'Not Found\n')
    await expect(api.fetch('/files/missing')).rejects.toThrow(/^404$/)
  })

  it.each([
    ['getSettings', () => api.getSettings()],
    ['updateUser', () => api.updateUser({ ID: 1 }, 'password')],
    ['deleteUser', () => api.deleteUser(1)],
  ])('%s fails with the response text', async (_, call) => {
    answer(403, 'Forbidden\n')
    await expect(call()).rejects.toBe('Forbidden\n')
  })

  it('share functions fail with the status as a number', async () => {
    answer(500, 'Internal Server Error\n')
    await expect(api.getShare('/files/a')).rejects.toBe(500)
    answer(404, 'Not Found\n')
    await expect(api.deleteShare('h')).rejects.toBe(404)
  })
})

describe('API client uploads', () => {
  // A stand-in for XMLHttpRequest that ends each upload as the test says.
  function fakeXhr(end) {
    return class {
      constructor() {
        this.upload = {}
        this.headers = {}
      }
      open(method, url) {
        this.method = method
        this.url = url
      }
      setRequestHeader(k, v) {
        this.headers[k] = v
      }
      send() {
        queueMicrotask(() => end(this))
      }
    }
  }

  // An upload that ends with this status and text.
  const answered = (status, text) => (x) => {
    x.status = status
    x.responseText = text
    x.onload()
  }
  const cases = [
    ['resolves with the text of a 200', answered(200, 'ok'), { resolves: 'ok' }],
    ['rejects with 409 on a conflict', answered(409, ''), { rejects: 409 }],
    ['rejects with the text of another status', answered(403, '403 Forbidden'), { rejects: '403 Forbidden' }],
  ]
  for (const [name, end, outcome] of cases) {
    it(name, async () => {
      vi.stubGlobal('XMLHttpRequest', fakeXhr(end))
      const done = api.post('/files/a.txt', 'x')
      if ('resolves' in outcome) await expect(done).resolves.toBe(outcome.resolves)
      else await expect(done).rejects.toBe(outcome.rejects)
    })
  }

  it('rejects a broken connection with a readable message', async () => {
    vi.stubGlobal('XMLHttpRequest', fakeXhr((x) => x.onerror(new Event('error'))))
    const error = await api.post('/files/a.txt', 'x').catch((e) => e)
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toMatch(/network error/)
  })
})
