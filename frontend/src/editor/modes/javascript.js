import { javascript } from '@codemirror/lang-javascript'

export function create() {
  return javascript({ jsx: true })
}
