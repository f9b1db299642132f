import { StreamLanguage } from '@codemirror/language'
import { lua } from '@codemirror/legacy-modes/mode/lua'

export function create() {
  return StreamLanguage.define(lua)
}
