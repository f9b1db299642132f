import { describe, it, expect } from 'vitest'
import {
  infoLines,
  sortShares,
  downloadDecision,
  downloadTargets,
  selectedItems,
  newPath,
  workingFolder,
  renameDestination,
  archetypePath,
} from '@/utils/actions'

const file = (name, size, extra = {}) => ({ name, size, isDir: false, url: `/files/docs/${encodeURIComponent(name)}`, modified: '2024-01-02T03:04:05Z', ...extra })
const folder = (name, extra = {}) => ({ name, size: 4096, isDir: true, url: `/files/docs/${name}/`, modified: '2024-02-01T00:00:00Z', ...extra })
const listing = (items) => ({ kind: 'listing', name: 'docs', url: '/files/docs/', isDir: true, size: 4096, modified: '2024-03-01T00:00:00Z', numFiles: 3, numDirs: 1, items })
const items = [file('a.txt', 100), file('b.txt', 1536), folder('sub'), file('c d.txt', 10)]

describe('info prompt lines', () => {
  const shape = (lines) => lines.map((l) => l.line)
  it.each([
    ['nothing selected in a listing', listing(items), '/files/docs/', [], ['name', 'size', 'modified', 'numFiles', 'numDirs']],
    ['one file selected', listing(items), '/files/docs/', [1], ['name', 'size', 'modified', 'checksums']],
    ['one folder selected', listing(items), '/files/docs/', [2], ['name', 'size', 'modified']],
    ['two files selected', listing(items), '/files/docs/', [0, 1], ['count', 'size']],
    ['a file and a folder selected', listing(items), '/files/docs/', [2, 0], ['count', 'size']],
    ['a previewed file', { kind: 'preview', ...file('x.png', 7) }, '/files/docs/x.png', [], ['name', 'size', 'modified', 'checksums']],
  ])('%s', (_, req, path, selected, expected) => {
    expect(shape(infoLines(req, path, selectedItems(req, selected)))).toEqual(expected)
  })

  it('sums the selection, names the subject and points checksums at the right path', () => {
    const req = listing(items)
    const two = infoLines(req, '/files/docs/', selectedItems(req, [0, 1]))
    expect(two).toContainEqual({ line: 'count', count: 2 })
    expect(two.find((l) => l.line === 'size').size).toBe(1636)
    const one = infoLines(req, '/files/docs/', selectedItems(req, [3]))
    expect(one.find((l) => l.line === 'name').name).toBe('c d.txt')
    expect(one.find((l) => l.line === 'checksums').path).toBe('/files/docs/c%20d.txt')
    expect(one.find((l) => l.line === 'size').size).toBe(10)
    const none = infoLines(req, '/files/docs/', [])
    expect(none.find((l) => l.line === 'size').size).toBe(4096)
    expect(none.find((l) => l.line === 'numFiles').value).toBe(3)
    const preview = infoLines({ kind: 'preview', ...file('x.png', 7) }, '/files/docs/x.png', [])
    expect(preview.find((l) => l.line === 'checksums').path).toBe('/files/docs/x.png')
  })

  it('ignores a stale selection outside a listing', () => {
    const req = { kind: 'editor', ...file('x.md', 7) }
    expect(selectedItems(req, [0, 1])).toEqual([])
  })
})

describe('share list order', () => {
  it('puts the permanent link first, then the soonest to expire', () => {
    const links = [
      { hash: 'late', expires: true, expireDate: '2030-01-02T00:00:00Z' },
      { hash: 'soon', expires: true, expireDate: '2030-01-01T00:00:00Z' },
      { hash: 'perm', expires: false, expireDate: '0001-01-01T00:00:00Z' },
    ]
    expect(sortShares(links).map((l) => l.hash)).toEqual(['perm', 'soon', 'late'])
    // Created last, still first; the input is left alone.
    expect(sortShares([links[1], links[2]]).map((l) => l.hash)).toEqual(['perm', 'soon'])
    expect(links[0].hash).toBe('late')
  })
})

describe('download', () => {
  const req = listing(items)
  it.each([
    ['outside a listing downloads the file', { kind: 'preview', ...file('x.png', 1) }, [], { prompt: false, path: '/files/docs/x.png' }],
    ['one file selected downloads it', req, [3], { prompt: false, path: '/files/docs/c%20d.txt' }],
    ['one folder selected asks for a format', req, [2], { prompt: true }],
    ['two files selected ask for a format', req, [0, 1], { prompt: true }],
    ['nothing selected asks for a format', req, [], { prompt: true }],
  ])('%s', (_, r, selected, expected) => {
    const route = r.kind === 'listing' ? '/files/docs/' : '/files/docs/x.png'
    expect(downloadDecision(r, route, selectedItems(r, selected))).toEqual(expected)
  })

  it('archives the current folder or the selection in selection order', () => {
    expect(downloadTargets('/files/docs/', [])).toEqual(['/files/docs/'])
    expect(downloadTargets('/files/docs/', selectedItems(req, [2, 0]))).toEqual(['/files/docs/sub/', '/files/docs/a.txt'])
  })
})

describe('new file and folder paths', () => {
  it.each([
    ['folder in a listing', '/files/docs/', true, 'new', true, '/files/docs/new/'],
    ['file in a listing', '/files/docs/', true, 'a b#1.txt', false, '/files/docs/a%20b%231.txt'],
    ['file next to a previewed file', '/files/docs/x.png', false, 'n.txt', false, '/files/docs/n.txt'],
    ['file at the root', '/files/', true, 'n.txt', false, '/files/n.txt'],
    ['file from a preview at the root', '/files/x.png', false, 'n.txt', false, '/files/n.txt'],
    ['a slash in the name stays one segment', '/files/', true, 'a/b', true, '/files/a%2Fb/'],
  ])('%s', (_, route, inListing, name, isDir, expected) => {
    expect(newPath(workingFolder(route, inListing), name, isDir)).toBe(expected)
  })

  it('collapses only the first double slash', () => {
    expect(newPath('/files//docs//', 'x', false)).toBe('/files/docs//x')
  })
})

describe('rename destination', () => {
  it.each([
    ['/files/docs/report.txt', 'a b#1.txt', '/files/docs/a%20b%231.txt'],
    ['/files/docs/sub/', 'new name', '/files/docs/new%20name'],
    ['/files/top.txt', 'ü?.txt', '/files/%C3%BC%3F.txt'],
  ])('%s → %s', (from, name, expected) => {
    expect(renameDestination(from, name)).toBe(expected)
  })
})

describe('archetype post path', () => {
  it.each([
    ['hello', '/hello.markdown'],
    ['notes.md', '/notes.md'],
    ['notes.markdown', '/notes.markdown'],
    ['my post', '/my%20post.markdown'],
    ['a.txt', '/a.txt.markdown'],
  ])('%s → %s', (name, expected) => {
    expect(archetypePath(name)).toBe(expected)
  })
})
