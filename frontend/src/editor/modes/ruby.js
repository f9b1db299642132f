import { StreamLanguage } from '@codemirror/language'
import { ruby } from '@codemirror/legacy-modes/mode/ruby'

export function create() {
  return StreamLanguage.define(ruby)
}
