import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { fortran } from '@codemirror/legacy-modes/mode/fortran'

export function create() {
  return new LanguageSupport(StreamLanguage.define(fortran))
}
