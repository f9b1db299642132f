// Feedback on toolbar buttons: a spinner while something runs, a check mark when it worked.
const remembered = new Map()

// The preview lies over the header with its own Rename/Delete/Download/Info, so an id can appear
// twice while it is open: the one outside the header is the one on screen.
function icon(name) {
  const all = [...document.querySelectorAll(`#${name}-button [data-icon]`)]
  const el = all.find((e) => !e.closest('.app-header')) || all[0]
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
