import { StreamLanguage } from '@codemirror/language'
import { kotlin } from '@codemirror/legacy-modes/mode/clike'

export function create() {
  return StreamLanguage.define(kotlin)
}
