import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { csharp } from '@codemirror/legacy-modes/mode/clike'

export function create() {
  return new LanguageSupport(StreamLanguage.define(csharp))
}
