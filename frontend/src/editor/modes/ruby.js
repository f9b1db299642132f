import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { ruby } from '@codemirror/legacy-modes/mode/ruby'

export function create() {
  return new LanguageSupport(StreamLanguage.define(ruby))
}
