import { StreamLanguage } from '@codemirror/language'
import { toml } from '@codemirror/legacy-modes/mode/toml'

export function create() {
  return StreamLanguage.define(toml)
}
