// The value of one cookie from document.cookie-style text, empty when there is none.
export function getCookie(name, text = typeof document !== 'undefined' ? document.cookie : '') {
  for (const part of text.split(';')) {
    const eq = part.indexOf('=')
    if (eq < 0) continue
    if (part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim()
  }
  return ''
}

export function setCookie(name, value, { path, maxAge }) {
  document.cookie = `${name}=${value}; path=${path}; max-age=${maxAge}`
}

export function cookiePath(baseURL) {
  return baseURL || '/'
}
