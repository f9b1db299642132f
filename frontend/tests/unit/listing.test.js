import { describe, it, expect } from 'vitest'
import {
  breadcrumbs, clickSelection, dragSelection, sortArrow, sortClick, clipboardFor, pasteItems, dropMoves,
  groupItems, mosaicColumns, visibleSlice, stickyHeaderTop, isTyping,
} from '@/utils/listing'

describe('breadcrumbs', () => {
  it.each([
    ['/files/', []],
    ['/files/docs/', [['docs', '/files/docs/']]],
    // A file's own segment links to it as a folder, like every other segment.
    ['/files/a%20b/c.txt', [['a b', '/files/a%20b/'], ['c.txt', '/files/a%20b/c.txt/']]],
    ['/files/a/b/c/', [['a', '/files/a/'], ['b', '/files/a/b/'], ['c', '/files/a/b/c/']]],
    // More than three: the last four stay, the first of them shown as "..." but still its own link.
    ['/files/a/b/c/d/', [['...', '/files/a/'], ['b', '/files/a/b/'], ['c', '/files/a/b/c/'], ['d', '/files/a/b/c/d/']]],
    ['/files/a/b/c/d/%C3%A9t%C3%A9/', [['...', '/files/a/b/'], ['c', '/files/a/b/c/'], ['d', '/files/a/b/c/d/'], ['été', '/files/a/b/c/d/%C3%A9t%C3%A9/']]],
    ['/files/100%/', [['100%', '/files/100%/']]],
  ])('%s', (path, want) => {
    expect(breadcrumbs(path).map((p) => [p.name, p.url])).toEqual(want)
  })
})

describe('selection by pointer', () => {
  it.each([
    ['plain click replaces the selection', [3, 5], 7, {}, [7]],
    ['control adds', [3], 7, { ctrl: true }, [3, 7]],
    ['multiple-selection mode adds', [3], 7, { multiple: true }, [3, 7]],
    ['shift above the one selected adds the range up to it', [3], 7, { shift: true }, [3, 4, 5, 6, 7]],
    ['shift below adds from it up to the one selected', [3], 1, { shift: true }, [3, 1, 2]],
    ['shift with two selected is a plain click', [3, 5], 7, { shift: true }, [7]],
    ['shift with control and two selected adds', [3, 5], 7, { shift: true, ctrl: true }, [3, 5, 7]],
    ['shift with nothing selected selects the item', [], 4, { shift: true }, [4]],
    ['a selected item is deselected', [2, 4, 6], 4, {}, [2, 6]],
    ['even with control held', [2, 4], 4, { ctrl: true }, [2]],
    ['even with shift held', [4], 4, { shift: true }, []],
  ])('%s', (_, selected, index, keys, want) => {
    const before = [...selected]
    expect(clickSelection(selected, index, keys)).toEqual(want)
    expect(selected).toEqual(before)
  })

  it('drags the selection when the item is in it, else the item alone', () => {
    expect(dragSelection([1, 4], 4)).toEqual([1, 4])
    expect(dragSelection([1, 4], 2)).toEqual([2])
    expect(dragSelection([], 2)).toEqual([2])
  })
})

describe('sorting', () => {
  const arrows = (sort, order) => ['name', 'size', 'modified'].map((c) => sortArrow(c, sort, order))
  it.each([
    ['name', 'asc', ['down', 'up', 'up']],
    ['name', 'desc', ['up', 'up', 'up']],
    ['size', 'asc', ['down', 'down', 'up']],
    ['size', 'desc', ['down', 'up', 'up']],
    ['modified', 'asc', ['down', 'up', 'down']],
    ['modified', 'desc', ['down', 'up', 'up']],
  ])('arrows for %s %s', (sort, order, want) => {
    expect(arrows(sort, order)).toEqual(want)
  })

  it.each([
    ['name', 'name', 'asc', 'desc'],
    ['name', 'name', 'desc', 'asc'],
    ['name', 'size', 'asc', 'desc'],
    ['size', 'name', 'desc', 'asc'],
    ['size', 'size', 'asc', 'desc'],
    ['size', 'size', 'desc', 'asc'],
    ['modified', 'name', 'asc', 'asc'],
    ['modified', 'modified', 'asc', 'desc'],
  ])('a click on %s of a listing by %s %s asks for %s', (column, sort, order, want) => {
    expect(sortClick(column, sort, order)).toEqual({ sort: column, order: want })
  })
})

describe('clipboard and moves', () => {
  const items = [
    { name: 'a b.txt', url: '/files/d/a%20b.txt', isDir: false },
    { name: 'sub', url: '/files/d/sub/', isDir: true },
    { name: 'x#1', url: '/files/d/x%231', isDir: false },
  ]

  it('takes the selection in selection order with encoded names', () => {
    expect(clipboardFor('x', items, [2, 0])).toEqual({
      key: 'x',
      items: [
        { from: '/files/d/x%231', name: 'x%231' },
        { from: '/files/d/a%20b.txt', name: 'a%20b.txt' },
      ],
    })
  })

  it('pastes into the current folder', () => {
    const clip = clipboardFor('c', items, [0, 1])
    const want = [
      { from: '/files/d/a%20b.txt', to: '/files/e/a%20b.txt' },
      { from: '/files/d/sub/', to: '/files/e/sub' },
    ]
    expect(pasteItems(clip, '/files/e/')).toEqual(want)
    expect(pasteItems(clip, '/files/e')).toEqual(want)
  })

  it('moves the selection into a folder it is dropped on', () => {
    expect(dropMoves(items, [2, 0], items[1])).toEqual([
      { from: '/files/d/x%231', to: '/files/d/sub/x%231' },
      { from: '/files/d/a%20b.txt', to: '/files/d/sub/a%20b.txt' },
    ])
    expect(dropMoves(items, [], items[1])).toEqual([])
    // A folder dropped on itself would have to go inside itself.
    expect(dropMoves(items, [1, 0], items[1])).toEqual([])
  })

  it('groups folders and files keeping order and indices', () => {
    const { folders, files } = groupItems([items[1], items[0], { ...items[1], name: 'z' }, items[2]])
    expect(folders.map((e) => [e.index, e.item.name])).toEqual([[0, 'sub'], [2, 'z']])
    expect(files.map((e) => e.index)).toEqual([1, 3])
    expect(groupItems(null)).toEqual({ folders: [], files: [] })
  })
})

describe('layout', () => {
  it.each([
    [0, 1],
    [299, 1],
    [600, 2],
    [916, 3],
    [1200, 4],
  ])('a width of %i gives %i columns', (width, want) => {
    expect(mosaicColumns(width)).toBe(want)
  })

  it.each([
    [0, 112],
    [30, 82],
    [48, 64],
    [500, 64],
  ])('the list header sits at %i px scrolled → %i px', (y, want) => {
    expect(stickyHeaderTop(y)).toBe(want)
  })

  const base = { cols: 1, rowHeight: 50, height: 1000, margin: 1000 }
  it('draws the rows in and near the window and keeps the group its full height', () => {
    const cases = [[10000, 1, -200000, 1], [10000, 3, -50000, 1], [10, 1, 100, 1], [10000, 1, 5000, 1], [10000, 1, -600000, 1], [7, 3, -100, 1], [10000, 3, -50020, 8], [10000, 1, -123456, 8], [50, 1, -1900, 8]]
    for (const [count, cols, top, step] of cases) {
      const s = visibleSlice({ ...base, count, cols, top, step })
      const rows = Math.ceil(count / cols)
      const drawnRows = Math.ceil((s.end - s.start) / cols)
      expect(s.before + drawnRows * 50 + s.after).toBe(rows * 50)
      expect(s.start % cols).toBe(0)
      expect(s.end - s.start).toBeLessThanOrEqual((3000 / 50 + 2 * step) * cols)
      // Every row that is on screen is drawn.
      const firstOnScreen = Math.max(0, Math.floor(-top / 50))
      const lastOnScreen = Math.min(rows - 1, Math.floor((1000 - top) / 50))
      if (firstOnScreen <= lastOnScreen) {
        expect(s.start).toBeLessThanOrEqual(firstOnScreen * cols)
        expect(s.end).toBeGreaterThanOrEqual(Math.min(count, (lastOnScreen + 1) * cols))
      }
    }
  })

  it('keeps the same rows while scrolling within a step', () => {
    const at = (top) => visibleSlice({ ...base, count: 10000, top, step: 8 })
    expect(at(-50050)).toEqual(at(-50150))
    expect(at(-50050)).not.toEqual(at(-50450))
  })

  it('draws a short group whole', () => {
    expect(visibleSlice({ ...base, count: 12, top: 150 })).toEqual({ start: 0, end: 12, before: 0, after: 0 })
  })
})

describe('typing', () => {
  it.each([
    [{ tagName: 'INPUT' }, true],
    [{ tagName: 'textarea' }, true],
    [{ tagName: 'SELECT' }, true],
    [{ tagName: 'DIV', isContentEditable: true }, true],
    [{ tagName: 'DIV', isContentEditable: false }, false],
    [{ tagName: 'BODY' }, false],
    [null, false],
  ])('%o → %s', (el, want) => {
    expect(isTyping(el)).toBe(want)
  })
})
