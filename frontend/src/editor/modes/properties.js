import { StreamLanguage } from '@codemirror/language'
import { properties } from '@codemirror/legacy-modes/mode/properties'

export function create() {
  return StreamLanguage.define(properties)
}
