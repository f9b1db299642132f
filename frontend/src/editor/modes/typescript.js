import { javascript } from '@codemirror/lang-javascript'

export function create() {
  return javascript({ typescript: true, jsx: true })
}
