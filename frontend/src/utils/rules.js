// The user editor shows rules and commands as text. Lines and words are split at single
// characters on purpose: two spaces in a row make an empty word, so paths may hold spaces.
export function parseRules(text) {
  const rules = []
  for (const line of text.split('\n')) {
    const words = line.split(' ')
    if (words.length < 2) continue
    const allow = words[0] === 'allow'
    if (!allow && words[0] !== 'disallow') continue
    if (words[1] === 'regex' && words.length > 2) {
      rules.push({ allow, path: '', regex: true, regexp: { raw: words.slice(2).join(' ') } })
    } else {
      rules.push({ allow, path: words.slice(1).join(' '), regex: false, regexp: { raw: '' } })
    }
  }
  return rules
}

export function formatRules(rules) {
  return (rules || [])
    .map((r) => (r.allow ? 'allow ' : 'disallow ') + (r.regex ? 'regex ' + (r.regexp?.raw ?? '') : r.path))
    .join('\n')
}

export function parseCommands(text) {
  return text === '' ? [] : text.split(' ')
}

export function formatCommands(commands) {
  return (commands || []).join(' ')
}

// Global event commands: one command line per line; an empty area is no commands.
export function parseCommandLines(text) {
  const t = text.trim()
  return t === '' ? [] : t.split('\n')
}

// Generator list options: single spaces, a leading empty piece dropped.
export function parseListOption(text) {
  const items = text.split(' ')
  if (items[0] === '') items.shift()
  return items
}

// "before_save" → "Before Save"
export function eventTitle(name) {
  return name
    .split('_')
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(' ')
}

// "CleanPublic" → "Clean Public"; "Clean Public" stays as it is.
export function optionLabel(name) {
  return name
    .split(/(?=[A-Z])/)
    .map((w) => w.trim())
    .filter((w) => w !== '')
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(' ')
}
