import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { properties } from '@codemirror/legacy-modes/mode/properties'

export function create() {
  return new LanguageSupport(StreamLanguage.define(properties))
}
