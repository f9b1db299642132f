import { describe, it, expect } from 'vitest'
import { headerVisibility, isCommand, searchHint, resultRoute, isNarrow } from '@/utils/actions'

const editor = { allowEdit: true, allowNew: true, allowPublish: true }
const viewer = { allowEdit: false, allowNew: false, allowPublish: false }
const listingReq = { kind: 'listing', items: [] }
const editorReq = { kind: 'editor' }
const previewReq = { kind: 'preview' }

const base = { routeName: 'Files', loading: false, req: listingReq, user: editor, selectedCount: 0, staticGen: '', show: null, narrow: false }
const shown = (over) => {
  const v = headerVisibility({ ...base, ...over })
  return Object.keys(v).filter((k) => v[k] === true && !['dropdownSelection'].includes(k)).sort()
}

describe('header visibility', () => {
  it.each([
    ['listing, nothing selected', {}, ['download', 'info', 'selectMultiple', 'switchView', 'upload']],
    ['listing, one selected', { selectedCount: 1 }, ['copy', 'delete', 'download', 'info', 'move', 'rename', 'selectMultiple', 'share', 'switchView', 'upload']],
    ['listing, two selected', { selectedCount: 2 }, ['copy', 'delete', 'download', 'info', 'move', 'selectMultiple', 'switchView', 'upload']],
    ['listing, two selected, no rights', { selectedCount: 2, user: viewer }, ['download', 'info', 'selectMultiple', 'switchView']],
    ['preview', { req: previewReq }, ['delete', 'download', 'info', 'rename', 'share', 'upload']],
    ['preview without rights', { req: previewReq, user: viewer }, ['download', 'info']],
    ['editor without generator', { req: editorReq }, ['delete', 'download', 'info', 'rename', 'save', 'share']],
    ['editor with generator', { req: editorReq, staticGen: 'hugo' }, ['delete', 'download', 'info', 'publish', 'rename', 'save', 'schedule', 'share']],
    ['editor with generator, no publish right', { req: editorReq, staticGen: 'hugo', user: { allowEdit: true } }, ['delete', 'download', 'info', 'rename', 'save', 'share']],
    ['fetch under way in the editor', { req: editorReq, loading: true, staticGen: 'hugo' }, []],
    ['fetch under way in a listing', { loading: true, selectedCount: 1 }, []],
    ['another route keeps only save and publish', { routeName: 'Settings', req: editorReq, staticGen: 'hugo' }, ['publish', 'save']],
    ['more open', { show: 'more', routeName: 'Settings', req: {} }, ['moreOpen']],
  ])('%s', (_, over, expected) => {
    expect(shown(over)).toEqual([...expected].sort())
  })

  it('moves the selection actions into the bar only on narrow screens showing a listing', () => {
    const wide = headerVisibility({ ...base, selectedCount: 1 })
    expect([wide.selectionBar, wide.dropdownSelection]).toEqual([false, true])
    const narrow = headerVisibility({ ...base, selectedCount: 1, narrow: true })
    expect([narrow.selectionBar, narrow.dropdownSelection, narrow.share]).toEqual([true, false, true])
    const narrowPreview = headerVisibility({ ...base, req: previewReq, narrow: true })
    expect([narrowPreview.selectionBar, narrowPreview.dropdownSelection]).toEqual([false, true])
    expect([isNarrow(736), isNarrow(737)]).toEqual([true, false])
  })
})

describe('search box', () => {
  const t = (key) => `<${key}>`
  const runner = { allowCommands: true, commands: ['git', 'echo'] }

  it.each([
    ['git status', runner, true],
    ['echo hi', runner, true],
    ['type:pdf report', runner, false],
    ['gitk', runner, false],
    [' git status', runner, false],
    ['git status', { allowCommands: false, commands: ['git'] }, false],
    ['git', { allowCommands: true, commands: null }, false],
  ])('%j is a command: %s', (text, user, expected) => {
    expect(isCommand(text, user)).toBe(expected)
  })

  it.each([
    ['', runner, false, '<search.searchOrSupportedCommand> git, echo.'],
    ['', { allowCommands: true, commands: [] }, false, '<search.type>'],
    ['', { allowCommands: false, commands: ['git'] }, false, '<search.type>'],
    ['git log', runner, false, '<search.pressToExecute>'],
    ['report', runner, false, '<search.pressToSearch>'],
    ['git log', { allowCommands: false, commands: ['git'] }, false, '<search.pressToSearch>'],
    ['report', runner, true, ''],
  ])('hint for %j', (text, user, running, expected) => {
    expect(searchHint(t, text, user, running)).toBe(expected)
  })

  it('links hits below the searched folder, escaped, folders with a slash', () => {
    expect(resultRoute('/files/docs/', { dir: false, path: 'a b/c#.txt' })).toBe('/files/docs/a%20b/c%23.txt')
    expect(resultRoute('/files/', { dir: true, path: 'photos' })).toBe('/files/photos/')
    expect(resultRoute('/files/docs/', { dir: true, path: '' })).toBe('/files/docs/')
  })
})
