import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { d } from '@codemirror/legacy-modes/mode/d'

export function create() {
  return new LanguageSupport(StreamLanguage.define(d))
}
