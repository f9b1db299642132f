import { StreamLanguage } from '@codemirror/language'
import { fortran } from '@codemirror/legacy-modes/mode/fortran'

export function create() {
  return StreamLanguage.define(fortran)
}
