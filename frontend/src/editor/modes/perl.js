import { StreamLanguage } from '@codemirror/language'
import { perl } from '@codemirror/legacy-modes/mode/perl'

export function create() {
  return StreamLanguage.define(perl)
}
