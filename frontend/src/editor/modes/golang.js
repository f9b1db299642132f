import { go } from '@codemirror/lang-go'

export function create() {
  return go()
}
