import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { perl } from '@codemirror/legacy-modes/mode/perl'

export function create() {
  return new LanguageSupport(StreamLanguage.define(perl))
}
