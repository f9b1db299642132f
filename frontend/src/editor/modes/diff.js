import { StreamLanguage } from '@codemirror/language'
import { diff } from '@codemirror/legacy-modes/mode/diff'

export function create() {
  return StreamLanguage.define(diff)
}
