// The rules of the file view that do not need a page: breadcrumbs, selection, sorting, the
// client clipboard and which slice of a long listing is worth drawing.

// A segment as the user should read it; a malformed escape is shown as it stands.
function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment)
  } catch {
    return segment
  }
}

// Links for a route path such as /files/a/b%20c/: one per folder level after "files", each to its
// own folder with a trailing "/". Deep paths keep only the last four links, the first of which
// reads "..." so the row stays short while every shown link still goes where it says.
export function breadcrumbs(routePath) {
  const segments = routePath.split('/').filter((s) => s !== '')
  if (segments[0] === 'files') segments.shift()
  let url = '/files/'
  let parts = segments.map((segment) => {
    url += segment + '/'
    return { name: decodeSegment(segment), url }
  })
  if (parts.length > 3) {
    parts = parts.slice(-4)
    parts[0] = { ...parts[0], name: '...' }
  }
  return parts
}

// The selection after a click on item `index`. `selected` holds indices in selection order and is
// not changed; the caller stores the result.
export function clickSelection(selected, index, { shift = false, ctrl = false, multiple = false } = {}) {
  if (selected.includes(index)) return selected.filter((i) => i !== index)
  if (shift && selected.length === 1) {
    const anchor = selected[0]
    const range = []
    if (index > anchor) for (let i = anchor + 1; i <= index; i++) range.push(i)
    else for (let i = index; i <= anchor - 1; i++) range.push(i)
    return [...selected, ...range]
  }
  const kept = ctrl || multiple ? selected : []
  return [...kept, index]
}

// The selection after starting to drag item `index`: a selected item drags the whole selection,
// any other item is dragged alone.
export function dragSelection(selected, index) {
  return selected.includes(index) ? selected : [index]
}

export const SORT_COLUMNS = ['name', 'size', 'modified']

// Which way each column's arrow points for a listing sorted by `sort` in `order`. The name column
// reads "down" for ascending order; size and time read "up" unless they are the ascending sort.
export function sortArrow(column, sort, order) {
  if (column === 'name') return sort === 'name' && order !== 'asc' ? 'up' : 'down'
  return sort === column && order === 'asc' ? 'down' : 'up'
}

// What a click on a column asks the server for next.
export function sortClick(column, sort, order) {
  return { sort: column, order: sortArrow(column, sort, order) === 'up' ? 'asc' : 'desc' }
}

export const SORT_COOKIE_AGE = 31536000

// The clipboard for Ctrl+C ("c") or Ctrl+X ("x"): the selected items in selection order.
export function clipboardFor(key, items, selected) {
  return {
    key,
    items: selected.filter((i) => items?.[i]).map((i) => ({ from: items[i].url, name: encodeURIComponent(items[i].name) })),
  }
}

// The moves or copies that pasting `clipboard` into the folder `routePath` asks for.
export function pasteItems(clipboard, routePath) {
  const folder = routePath.endsWith('/') ? routePath : routePath + '/'
  return clipboard.items.map((item) => ({ from: item.from, to: folder + item.name }))
}

// The moves that dropping the selection onto `folder` asks for; none when nothing is selected or
// when the folder is itself part of what is dragged (a folder cannot go inside itself).
export function dropMoves(items, selected, folder) {
  if (!selected.length) return []
  if (selected.some((i) => items[i]?.url === folder.url)) return []
  return selected.map((i) => ({ from: items[i].url, to: folder.url + encodeURIComponent(items[i].name) }))
}

// Folders and files of a listing, each keeping the server's order and its index into `items`.
export function groupItems(items) {
  const folders = []
  const files = []
  ;(items || []).forEach((item, index) => (item.isDir ? folders : files).push({ item, index }))
  return { folders, files }
}

// Tiles per row: one per 300 pixels of width, at least one.
export function mosaicColumns(width) {
  return Math.max(1, Math.floor(width / 300))
}

// The rows of a group worth drawing. The group's rows are `rowHeight` pixels tall, `cols` items
// each; `top` is where the group starts relative to the top of the window, `height` how tall the
// window is. Rows within `margin` pixels of the window are drawn too, so scrolling never shows a
// gap. The bounds move in steps of `step` rows, so that scrolling redraws only now and then.
// Gives the items to draw [start, end) and the space left above and below them.
export function visibleSlice({ count, cols, rowHeight, top, height, margin, step = 1 }) {
  const rows = Math.ceil(count / cols)
  if (rows === 0 || rowHeight <= 0) return { start: 0, end: count, before: 0, after: 0 }
  const first = Math.max(0, Math.floor((-top - margin) / rowHeight / step) * step)
  const last = Math.min(rows, Math.ceil((height - top + margin) / rowHeight / step) * step)
  if (last <= first) {
    // The group is wholly off screen: draw nothing, keep its height.
    const at = Math.min(first, rows)
    return { start: at * cols, end: at * cols, before: at * rowHeight, after: (rows - at) * rowHeight }
  }
  return {
    start: first * cols,
    end: Math.min(count, last * cols),
    before: first * rowHeight,
    after: (rows - last) * rowHeight,
  }
}

// Where the list's column header sits while the page scrolls: under the breadcrumbs at first,
// then held under the top bar.
export function stickyHeaderTop(scrollY) {
  return Math.max(64, 112 - scrollY)
}

// Whether keyboard input is going to a text field, where copy and paste belong to the field.
export function isTyping(el) {
  if (!el) return false
  const tag = (el.tagName || '').toUpperCase()
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable === true
}

// One date formatter per language for the whole listing: making one per item is slow.
const exactFormats = new Map()

// The date and time in full, in the user's language, for the tooltip of a relative time.
export function exactTime(date, locale) {
  const d = new Date(date)
  if (Number.isNaN(d.getTime())) return ''
  const key = locale || ''
  if (!exactFormats.has(key)) exactFormats.set(key, new Intl.DateTimeFormat(locale || undefined, { dateStyle: 'medium', timeStyle: 'medium' }))
  return exactFormats.get(key).format(d)
}
