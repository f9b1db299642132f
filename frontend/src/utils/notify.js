import { reactive } from 'vue'
import { issuesURL } from './constants'

// Notifications shown in the bottom-right corner; components/Notifications.vue draws them.
export const notifications = reactive([])
let nextId = 1

export function close(id) {
  const i = notifications.findIndex((n) => n.id === id)
  if (i !== -1) notifications.splice(i, 1)
}

export function notify(options) {
  const n = { id: nextId++, type: 'info', timeout: 1000, buttons: [], ...options }
  notifications.push(n)
  if (n.timeout) setTimeout(() => close(n.id), n.timeout)
  return n.id
}

export function showSuccess(text) {
  return notify({ text, type: 'success' })
}

export function errorText(error) {
  if (error instanceof Error) return error.message
  return String(error)
}

export function showError(error) {
  return notify({
    text: errorText(error),
    type: 'error',
    timeout: 0,
    buttons: [
      { key: 'buttons.reportIssue', action: () => window.open(issuesURL, '_blank') },
      { key: 'buttons.close', action: (id) => close(id) },
    ],
  })
}
