import { StreamLanguage } from '@codemirror/language'
import { d } from '@codemirror/legacy-modes/mode/d'

export function create() {
  return StreamLanguage.define(d)
}
