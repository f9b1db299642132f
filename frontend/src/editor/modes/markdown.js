// Markdown with GitHub's extensions (tables, task lists, strike-through).
import { markdown, markdownLanguage } from '@codemirror/lang-markdown'

export function create() {
  return markdown({ base: markdownLanguage })
}
