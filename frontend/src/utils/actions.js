// What the toolbar, the prompts and the search box decide, kept apart from the components so the
// decisions can be checked without a browser. Nothing here touches the store or the network.
import { removeLastDir } from './url'

export const isListing = (req) => req?.kind === 'listing'

// The selected entries of a listing, in selection order; outside a listing nothing counts as selected.
export function selectedItems(req, selected) {
  if (!isListing(req) || !Array.isArray(req.items)) return []
  return selected.map((i) => req.items[i]).filter(Boolean)
}

// The folder new things go into and searches and commands run in: the folder being listed, or the
// folder holding the file on screen.
export function workingFolder(routePath, listing) {
  return listing ? routePath : removeLastDir(routePath) + '/'
}

// The Download button: a plain download of one file, or the format prompt for anything an archive
// is made of (the current folder, a folder, several items).
export function downloadDecision(req, routePath, items) {
  if (!isListing(req)) return { prompt: false, path: routePath }
  if (items.length === 1 && !items[0].isDir) return { prompt: false, path: items[0].url }
  return { prompt: true }
}

// What the format prompt archives: the selection, or the current folder when nothing is selected.
export function downloadTargets(routePath, items) {
  return items.length ? items.map((item) => item.url) : [routePath]
}

// The lines of the Info prompt, in order. The subject is the selection in a listing, else the
// current resource.
export function infoLines(req, routePath, items) {
  const lines = []
  const count = items.length
  if (count > 1) lines.push({ line: 'count', count })
  const one = count === 1 ? items[0] : req
  if (count < 2) lines.push({ line: 'name', name: one.name })
  const size = count === 0 ? req.size : items.reduce((sum, item) => sum + (Number(item.size) || 0), 0)
  lines.push({ line: 'size', size })
  if (count < 2) lines.push({ line: 'modified', modified: one.modified })
  const isDir = count > 1 || !!one.isDir
  if (isDir && count === 0) {
    lines.push({ line: 'numFiles', value: req.numFiles ?? 0 })
    lines.push({ line: 'numDirs', value: req.numDirs ?? 0 })
  }
  if (!isDir) lines.push({ line: 'checksums', path: count ? items[0].url : routePath })
  return lines
}

// Links that never expire first, then the one expiring soonest.
export function sortShares(links) {
  return [...links].sort((a, b) => {
    if (!a.expires !== !b.expires) return a.expires ? 1 : -1
    return new Date(a.expireDate).getTime() - new Date(b.expireDate).getTime()
  })
}

// The route path of a new file or folder named by the user.
export function newPath(base, name, isDir) {
  const path = base + encodeURIComponent(name) + (isDir ? '/' : '')
  return path.replace('//', '/')
}

// Where a rename moves an item: same folder, new name as one escaped segment.
export function renameDestination(oldURL, name) {
  return removeLastDir(oldURL) + '/' + encodeURIComponent(name)
}

// The path of a new post made from an archetype; Markdown unless the name says so already.
export function archetypePath(name) {
  let path = '/' + encodeURIComponent(name)
  if (!path.endsWith('.md') && !path.endsWith('.markdown')) path += '.markdown'
  return path
}

export const isNarrow = (width) => width <= 736

// Which header controls show. `s` carries: routeName, loading, req, user, selectedCount, staticGen,
// show, narrow.
export function headerVisibility(s) {
  const user = s.user || {}
  const listing = isListing(s.req)
  const editor = s.req?.kind === 'editor'
  const common = s.routeName === 'Files' && !s.loading
  const count = s.selectedCount
  const edit = !!user.allowEdit
  const save = editor && !s.loading
  const selectionBar = !!s.narrow && listing && common
  const v = {
    save,
    publish: save && !!s.staticGen && !!user.allowPublish,
    schedule: common && save && !!s.staticGen && !!user.allowPublish,
    share: common && edit && (listing ? count === 1 : true),
    rename: common && edit && (listing ? count === 1 : true),
    copy: common && edit && listing && count > 0,
    move: common && edit && listing && count > 0,
    delete: common && edit && (listing ? count > 0 : true),
    switchView: common && listing,
    selectMultiple: common && listing,
    download: common,
    info: common,
    upload: common && !editor && !!user.allowNew,
    selectionBar,
    // The dropdown leaves the five selection actions to the selection bar when that is shown.
    dropdownSelection: !selectionBar,
    moreOpen: s.show === 'more',
  }
  return v
}

// The first word of a line is a command when the user may run commands and has that one.
export function isCommand(text, user) {
  const first = text.split(' ')[0]
  return !!user?.allowCommands && Array.isArray(user.commands) && user.commands.includes(first)
}

export function hasCommands(user) {
  return !!user?.allowCommands && Array.isArray(user.commands) && user.commands.length > 0
}

// The line under the search field.
export function searchHint(t, text, user, running) {
  if (running) return ''
  if (text === '') {
    if (hasCommands(user)) return t('search.searchOrSupportedCommand') + ' ' + user.commands.join(', ') + '.'
    return t('search.type')
  }
  return isCommand(text, user) ? t('search.pressToExecute') : t('search.pressToSearch')
}

// The route of a search hit: its path below the searched folder, each segment escaped.
export function resultRoute(folder, hit) {
  const path = hit.path.split('/').map(encodeURIComponent).join('/')
  return folder + path + (hit.dir && path !== '' ? '/' : '')
}
