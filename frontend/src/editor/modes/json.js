import { json } from '@codemirror/lang-json'

export function create() {
  return json()
}
