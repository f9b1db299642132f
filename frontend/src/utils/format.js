// Sizes and times as the file views show them.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

// Binary multiples (1 KB = 1024 B) with at most two decimals: 1536 → "1.5 KB".
export function humanSize(bytes) {
  let value = Number(bytes) || 0
  let unit = 0
  while (Math.abs(value) >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return `${Math.round(value * 100) / 100} ${UNITS[unit]}`
}

const STEPS = [
  ['year', 365 * 24 * 3600],
  ['month', 30 * 24 * 3600],
  ['week', 7 * 24 * 3600],
  ['day', 24 * 3600],
  ['hour', 3600],
  ['minute', 60],
  ['second', 1],
]

// Building a formatter costs far more than using one, and a long listing asks for thousands.
const formats = new Map()
function relativeFormat(locale) {
  const key = locale || ''
  if (!formats.has(key)) formats.set(key, new Intl.RelativeTimeFormat(locale || undefined, { numeric: 'auto' }))
  return formats.get(key)
}

// "3 hours ago" / "in 2 days" in the given language, from the largest unit that fits.
export function relativeTime(date, locale, now = Date.now()) {
  const then = new Date(date).getTime()
  if (Number.isNaN(then)) return ''
  const seconds = Math.round((then - now) / 1000)
  const format = relativeFormat(locale)
  for (const [unit, length] of STEPS) {
    if (Math.abs(seconds) >= length || unit === 'second') {
      return format.format(Math.trunc(seconds / length), unit)
    }
  }
  return ''
}
