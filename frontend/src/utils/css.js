import { useStore } from '@/store'

// One style element titled "custom-css" carries the global stylesheet, then the user's own.
export function customCSSText(globalCSS, user, globalOnly) {
  let text = globalCSS || ''
  if (!globalOnly && typeof user?.css === 'string') text += '\n' + user.css
  return text
}

export function applyCSS(globalOnly = false) {
  const store = useStore()
  document.querySelector('style[title="custom-css"]')?.remove()
  const style = document.createElement('style')
  style.title = 'custom-css'
  style.textContent = customCSSText(store.css, store.user, globalOnly)
  document.head.appendChild(style)
}

// The first style rule, in any of the page's stylesheets, whose selector is one of these.
export function findStyleRule(selectors) {
  const wanted = selectors.map((s) => s.toLowerCase())
  for (const sheet of document.styleSheets) {
    let rules
    try {
      rules = sheet.cssRules
    } catch {
      continue
    }
    for (const rule of rules) {
      if (rule.selectorText && wanted.includes(rule.selectorText.toLowerCase())) return rule
    }
  }
  return null
}
