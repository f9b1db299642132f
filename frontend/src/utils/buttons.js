// Feedback on toolbar buttons: a spinner while something runs, a check mark when it worked.
const remembered = new Map()

function icon(name) {
  const el = document.querySelector(`#${name}-button [data-icon]`)
  if (!el) console.log(`Button ${name} not found`)
  return el
}

function setIcon(el, value) {
  el.dispatchEvent(new CustomEvent('set-icon', { detail: value }))
}

export function loading(name) {
  const el = icon(name)
  if (!el) return
  remembered.set(name, el.dataset.icon)
  el.style.opacity = 0
  setTimeout(() => {
    el.classList.add('spin')
    setIcon(el, 'autorenew')
    el.style.opacity = 1
  }, 100)
}

export function done(name) {
  const el = icon(name)
  if (!el) return
  el.style.opacity = 0
  setTimeout(() => {
    el.classList.remove('spin')
    setIcon(el, remembered.get(name))
    el.style.opacity = 1
  }, 100)
}

export function success(name) {
  const el = icon(name)
  if (!el) return
  el.style.opacity = 0
  setTimeout(() => {
    el.classList.remove('spin')
    setIcon(el, 'done')
    el.style.opacity = 1
    setTimeout(() => {
      el.style.opacity = 0
      setTimeout(() => {
        setIcon(el, remembered.get(name))
        el.style.opacity = 1
      }, 100)
    }, 500)
  }, 100)
}
