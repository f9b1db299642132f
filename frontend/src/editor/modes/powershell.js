import { StreamLanguage } from '@codemirror/language'
import { powerShell } from '@codemirror/legacy-modes/mode/powershell'

export function create() {
  return StreamLanguage.define(powerShell)
}
