import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { diff } from '@codemirror/legacy-modes/mode/diff'

export function create() {
  return new LanguageSupport(StreamLanguage.define(diff))
}
