import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { lua } from '@codemirror/legacy-modes/mode/lua'

export function create() {
  return new LanguageSupport(StreamLanguage.define(lua))
}
