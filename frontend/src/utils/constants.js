// The values the server writes into the page: five meta elements and the global stylesheet.
function meta(name) {
  const el = typeof document !== 'undefined' ? document.querySelector(`meta[name="${name}"]`) : null
  return el ? el.getAttribute('content') || '' : ''
}

export function readPageValues() {
  const css = typeof window !== 'undefined' && typeof window.CSS === 'string' ? window.CSS : ''
  // The stylesheet lives in the store from now on; the page global is not kept in two places.
  if (typeof window !== 'undefined') window.CSS = null
  return {
    baseURL: meta('base'),
    staticGen: meta('staticgen'),
    noAuth: meta('noauth') === 'true',
    version: meta('version'),
    recaptcha: meta('recaptcha'),
    css,
  }
}

export const issuesURL = 'https://github.com/veldrun/veldrun/issues/new'
