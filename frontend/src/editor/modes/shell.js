import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { shell } from '@codemirror/legacy-modes/mode/shell'

export function create() {
  return new LanguageSupport(StreamLanguage.define(shell))
}
