// Route paths look like /files/a/b.txt; the API wants /a/b.txt.
export function removePrefix(path) {
  let p = path.startsWith('/files') ? path.slice('/files'.length) : path
  if (p === '') p = '/'
  if (!p.startsWith('/')) p = '/' + p
  return p
}

// The parent of a route path; a trailing "/" does not count as a level.
export function removeLastDir(path) {
  const parts = path.split('/')
  const last = parts.pop()
  if (last === '') parts.pop()
  return parts.join('/')
}

// The address of a download: one path, or several joined into one files= list.
export function downloadURL(baseURL, format, ...paths) {
  let url = `${baseURL}/api/download`
  if (paths.length === 1) {
    url += removePrefix(paths[0]) + '?'
  } else {
    const files = paths.map((p) => p.replace(/^\/files/, '')).join(',')
    url += '/?files=' + encodeURIComponent(files) + '&'
  }
  if (format) url += `&format=${format}`
  return url
}

// "ws:" or "wss:" to match the page, then its host and the API path.
export function websocketURL(location, baseURL, endpoint, path) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${location.host}${baseURL}/api/${endpoint}${path}`
}
