import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { toml } from '@codemirror/legacy-modes/mode/toml'

export function create() {
  return new LanguageSupport(StreamLanguage.define(toml))
}
