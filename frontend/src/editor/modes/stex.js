import { StreamLanguage } from '@codemirror/language'
import { stex } from '@codemirror/legacy-modes/mode/stex'

export function create() {
  return StreamLanguage.define(stex)
}
