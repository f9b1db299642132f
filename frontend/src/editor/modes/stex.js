import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { stex } from '@codemirror/legacy-modes/mode/stex'

export function create() {
  return new LanguageSupport(StreamLanguage.define(stex))
}
