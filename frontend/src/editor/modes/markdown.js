// Markdown with GitHub's extensions (tables, task lists, strike-through). Fenced code blocks are
// highlighted in the mode their info string names (```js, ```python), fetched like any other mode
// when the first such block is seen.
import { markdown, markdownLanguage } from '@codemirror/lang-markdown'
import { LanguageDescription } from '@codemirror/language'
import { modes, modeFor, modeImporters } from '../modes.js'

const described = new Map()

function codeLanguage(info) {
  const name = info.trim().split(/\s/)[0].toLowerCase()
  const mode = modeFor(name) ?? (Object.hasOwn(modeImporters, name) ? name : null)
  if (!mode || mode === 'markdown') return null
  if (!described.has(mode)) {
    described.set(
      mode,
      LanguageDescription.of({
        name: mode,
        async load() {
          const support = await modes.load(mode)
          if (!support) throw new Error(`the mode ${mode} is not available`)
          return support
        },
      }),
    )
  }
  return described.get(mode)
}

export function create() {
  return markdown({ base: markdownLanguage, codeLanguages: codeLanguage })
}
