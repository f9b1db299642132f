import { describe, it, expect } from 'vitest'
import { previewURLs, neighbours, isPDF } from '@/editor/preview'

describe('preview', () => {
  it.each([
    ['', '/files/a%20b/photo.jpg', '/api/download/a%20b/photo.jpg'],
    ['/fm', '/files/photo.jpg', '/fm/api/download/photo.jpg'],
  ])('base %j and %s download from %s, inline with ?&inline=true', (base, url, download) => {
    expect(previewURLs(base, url)).toEqual({ download, inline: `${download}?&inline=true` })
  })

  const items = [
    { name: 'docs', url: '/files/docs/' },
    { name: 'a.png', url: '/files/a.png' },
    { name: 'b.png', url: '/files/b.png' },
    { name: 'b.png', url: '/files/b.png-again' },
  ]
  it.each([
    ['a.png', { previous: '/files/docs/', next: '/files/b.png' }],
    ['docs', { previous: '', next: '/files/a.png' }],
    // The first entry of the name counts.
    ['b.png', { previous: '/files/a.png', next: '/files/b.png-again' }],
    ['gone.png', { previous: '', next: '' }],
  ])('%s sits between %j', (name, expected) => {
    expect(neighbours(items, name)).toEqual(expected)
  })

  it('an empty folder listing (null items) has no neighbours', () => {
    expect(neighbours(null, 'a.png')).toEqual({ previous: '', next: '' })
  })

  it.each([
    ['.pdf', true],
    ['.PDF', true],
    ['.pdfx', false],
    [undefined, false],
  ])('extension %s is a PDF: %s', (extension, yes) => {
    expect(isPDF({ extension })).toBe(yes)
  })
})
