import { StreamLanguage } from '@codemirror/language'
import { csharp } from '@codemirror/legacy-modes/mode/clike'

export function create() {
  return StreamLanguage.define(csharp)
}
