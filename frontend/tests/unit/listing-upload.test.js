import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'

vi.mock('@/utils/api', () => ({ fetch: vi.fn(), post: vi.fn() }))
vi.mock('@/utils/buttons', () => ({ loading: vi.fn(), success: vi.fn(), done: vi.fn() }))
vi.mock('@/utils/notify', () => ({ showError: vi.fn() }))

import * as api from '@/utils/api'
import * as buttons from '@/utils/buttons'
import { showError } from '@/utils/notify'
import { useStore } from '@/store'
import { itemElement, dropFolder, hasConflict, uploadPath, filePercent, averageProgress, handleFiles } from '@/utils/upload'

// A chain of elements, innermost first; the item carries its index as the listing draws it.
function chain(depth, index) {
  let el = { dataset: { index: String(index) }, parentElement: null, name: 'item' }
  for (let i = 0; i < depth; i++) el = { dataset: {}, parentElement: el, name: `child${i}` }
  return el
}

const items = [
  { name: 'photos', isDir: true, url: '/files/d/photos/' },
  { name: 'a.txt', isDir: false, url: '/files/d/a.txt' },
]
const file = (name, size = 10) => ({ name, size })

describe('drop target', () => {
  it.each([
    [0, items[0]],
    [5, items[0]],
    // Six levels down is too far from the item: the files go to the folder being shown.
    [6, null],
  ])('from %i levels inside a folder item', (depth, want) => {
    expect(dropFolder(chain(depth, 0), items)).toBe(want)
  })

  it('is the folder being shown for a file item or no item', () => {
    expect(dropFolder(chain(1, 1), items)).toBe(null)
    expect(dropFolder({ dataset: {}, parentElement: null }, items)).toBe(null)
    expect(itemElement(null)).toBe(null)
  })
})

describe('conflicts, paths and progress', () => {
  it.each([
    ['one name taken', ['b.txt', 'a.txt'], items, true],
    ['no name taken', ['b.txt'], items, false],
    ['a folder name taken', ['photos'], items, true],
    ['an empty folder', ['a.txt'], null, false],
  ])('%s', (_, names, listing, want) => {
    expect(hasConflict(names.map((n) => file(n)), listing)).toBe(want)
  })

  it('builds the upload path with the target part and an encoded name', () => {
    expect(uploadPath('/files/d/', '', 'a b#.txt')).toBe('/files/d/a%20b%23.txt')
    expect(uploadPath('/files/d/', 'my%20photos/', 'x.png')).toBe('/files/d/my%20photos/x.png')
    expect(uploadPath('/files/d', '', 'x')).toBe('/files/d/x')
  })

  it.each([
    [[100, 50, 0], 50],
    [[100, 0, 0], 34],
    [[0.5], 1],
    [[], 0],
  ])('averages %j to %i', (percents, want) => {
    expect(averageProgress(percents)).toBe(want)
  })

  it('counts an empty file as done', () => {
    expect(filePercent(0, 0)).toBe(100)
    expect(filePercent(512, 1024)).toBe(50)
  })
})

describe('handling chosen or dropped files', () => {
  let store
  beforeEach(() => {
    setActivePinia(createPinia())
    store = useStore()
    store.updateRequest({ kind: 'listing', url: '/files/d/', items })
    vi.clearAllMocks()
  })

  // post() that remembers its calls and is finished by hand.
  function pendingPosts() {
    const calls = []
    api.post.mockImplementation((path, content, overwrite, onProgress) => {
      return new Promise((resolve, reject) => calls.push({ path, content, overwrite, onProgress, resolve, reject }))
    })
    return calls
  }
  const flush = () => new Promise((r) => setTimeout(r, 0))

  it('uploads without overwrite when nothing is in the way, with one progress for all', async () => {
    const calls = pendingPosts()
    const done = handleFiles([file('b.txt'), file('c.txt'), file('e.txt')], '/files/d/', null)
    await flush()
    expect(calls.map((c) => [c.path, c.overwrite])).toEqual([
      ['/files/d/b.txt', false],
      ['/files/d/c.txt', false],
      ['/files/d/e.txt', false],
    ])
    expect(buttons.loading).toHaveBeenCalledWith('upload')
    calls[0].onProgress({ loaded: 10, total: 10 })
    calls[1].onProgress({ loaded: 5, total: 10 })
    expect(store.progress).toBe(50)
    calls.forEach((c) => c.resolve(''))
    await done
    expect(buttons.success).toHaveBeenCalledWith('upload')
    expect([store.progress, store.reload]).toEqual([0, true])
    expect(showError).not.toHaveBeenCalled()
  })

  it('asks before replacing, and uploads everything with overwrite once confirmed', async () => {
    const calls = pendingPosts()
    await handleFiles([file('a.txt'), file('new.txt')], '/files/d/', null)
    expect(store.show).toBe('replace')
    expect(calls).toHaveLength(0)
    store.showConfirm({ preventDefault() {} })
    expect(store.show).toBe(null)
    await flush()
    expect(calls.map((c) => [c.path, c.overwrite])).toEqual([
      ['/files/d/a.txt', true],
      ['/files/d/new.txt', true],
    ])
  })

  it('checks a folder dropped on against its own listing', async () => {
    const calls = pendingPosts()
    api.fetch.mockResolvedValue({ items: [{ name: 'x.png' }] })
    await handleFiles([file('a.txt'), file('x.png')], '/files/d/', items[0])
    expect(api.fetch).toHaveBeenCalledWith('/files/d/photos/')
    expect(store.show).toBe('replace')
    store.showConfirm()
    await flush()
    expect(calls.map((c) => [c.path, c.overwrite])).toEqual([
      ['/files/d/photos/a.txt', true],
      ['/files/d/photos/x.png', true],
    ])

    // An empty folder lists null items: no conflict.
    api.fetch.mockResolvedValue({ items: null })
    store.closeHovers()
    handleFiles([file('a.txt')], '/files/d/', items[0])
    await flush()
    expect(store.show).toBe(null)
    expect(calls.at(-1)).toMatchObject({ path: '/files/d/photos/a.txt', overwrite: false })
  })

  it('uploads nothing when the folder dropped on cannot be read', async () => {
    api.fetch.mockRejectedValue(new Error('403'))
    await handleFiles([file('a.txt')], '/files/d/', items[0])
    expect(api.post).not.toHaveBeenCalled()
    expect(showError).toHaveBeenCalledTimes(1)
  })

  it('reports the first failure once and stops showing progress', async () => {
    const calls = pendingPosts()
    const done = handleFiles([file('b.txt'), file('c.txt')], '/files/d/', null)
    await flush()
    calls[0].onProgress({ loaded: 5, total: 10 })
    calls[1].reject(409)
    await done
    calls[0].onProgress({ loaded: 10, total: 10 })
    calls[0].reject('later')
    await flush()
    expect(showError).toHaveBeenCalledTimes(1)
    expect(showError).toHaveBeenCalledWith(409)
    expect(buttons.done).toHaveBeenCalledWith('upload')
    expect(buttons.success).not.toHaveBeenCalled()
    expect([store.progress, store.reload]).toEqual([0, false])
  })
})
