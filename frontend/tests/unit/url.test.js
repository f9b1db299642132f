import { describe, it, expect } from 'vitest'
import { removePrefix, removeLastDir, downloadURL, websocketURL } from '@/utils/url'

describe('removePrefix', () => {
  it.each([
    ['/files', '/'],
    ['/files/', '/'],
    ['/files/a/b.txt', '/a/b.txt'],
    ['/files/a/', '/a/'],
    ['/filesx', '/x'],
    ['', '/'],
    ['a/b', '/a/b'],
  ])('%s → %s', (input, want) => expect(removePrefix(input)).toBe(want))
})

describe('removeLastDir', () => {
  it.each([
    ['/files/a/b/', '/files/a'],
    ['/files/a/b', '/files/a'],
    ['/files/a', '/files'],
    ['/files/', ''],
  ])('%s → %s', (input, want) => expect(removeLastDir(input)).toBe(want))
})

describe('downloadURL', () => {
  it('puts one path in the address and ends with "?"', () => {
    expect(downloadURL('', null, '/files/a b/c.txt')).toBe('/api/download/a b/c.txt?')
    expect(downloadURL('/base', 'zip', '/files/dir/')).toBe('/base/api/download/dir/?&format=zip')
  })

  it('joins several paths into one encoded files= list', () => {
    const url = downloadURL('', 'zip', '/files/a/x.txt', '/files/a/y, z.txt', '/files/a/dir/')
    expect(url).toBe('/api/download/?files=' + encodeURIComponent('/a/x.txt,/a/y, z.txt,/a/dir/') + '&&format=zip')
  })

  it('leaves the format out when there is none', () => {
    expect(downloadURL('/b', null, '/files/a', '/files/b')).toBe('/b/api/download/?files=%2Fa%2C%2Fb&')
  })
})

describe('websocketURL', () => {
  it.each([
    ['https:', 'wss://example.org:8443/base/api/command/dir/'],
    ['http:', 'ws://example.org:8443/base/api/command/dir/'],
  ])('page over %s', (protocol, want) => {
    expect(websocketURL({ protocol, host: 'example.org:8443' }, '/base', 'command', '/dir/')).toBe(want)
  })
})
