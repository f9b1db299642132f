import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { powerShell } from '@codemirror/legacy-modes/mode/powershell'

export function create() {
  return new LanguageSupport(StreamLanguage.define(powerShell))
}
