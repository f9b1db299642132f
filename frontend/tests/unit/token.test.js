import { describe, it, expect } from 'vitest'
import { tokenUser, decodeBase64URL } from '@/utils/token'
import { getCookie } from '@/utils/cookie'
import { customCSSText } from '@/utils/css'

const b64url = (obj) => Buffer.from(JSON.stringify(obj), 'utf8').toString('base64url')
const token = (payload) => `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(payload)}.signature`

describe('token payload', () => {
  it('decodes base64url without padding, whatever the length', () => {
    for (const name of ['a', 'ab', 'abc', 'abcd']) {
      const encoded = Buffer.from(name).toString('base64url')
      expect(encoded).not.toContain('=')
      expect(decodeBase64URL(encoded)).toBe(name)
    }
  })

  it('keeps non-ASCII user names and the URL-safe alphabet', () => {
    // "?>" in the JSON makes "-" and "_" appear in the base64url text.
    const payload = { ID: 3, username: 'Zoë 山田 ?>?>', commands: ['git'], admin: true }
    const t = token(payload)
    expect(t.split('.')[1]).toMatch(/[-_]/)
    expect(tokenUser(t)).toEqual(payload)
  })

  it.each([
    ['missing', {}],
    ['null', { commands: null }],
  ])('gives an empty commands list when commands is %s', (_, extra) => {
    expect(tokenUser(token({ ID: 1, username: 'u', ...extra })).commands).toEqual([])
  })

  it('refuses a token without a payload', () => {
    expect(() => tokenUser('onlyone')).toThrow()
  })
})

describe('getCookie', () => {
  it.each([
    ['auth=abc; sort=name', 'auth', 'abc'],
    ['sort=name;auth=x.y.z', 'auth', 'x.y.z'],
    ['xauth=1; auth=2', 'auth', '2'],
    ['sort=name', 'auth', ''],
    ['', 'auth', ''],
  ])('%j %s', (text, name, want) => expect(getCookie(name, text)).toBe(want))
})

describe('custom stylesheet text', () => {
  it.each([
    ['global and user', 'a{}', { css: 'b{}' }, false, 'a{}\nb{}'],
    ['global only on request', 'a{}', { css: 'b{}' }, true, 'a{}'],
    ['user without css', 'a{}', {}, false, 'a{}'],
    ['empty user css still adds the line break', 'a{}', { css: '' }, false, 'a{}\n'],
  ])('%s', (_, globalCSS, user, globalOnly, want) => expect(customCSSText(globalCSS, user, globalOnly)).toBe(want))
})
