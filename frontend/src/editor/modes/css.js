import { css } from '@codemirror/lang-css'

export function create() {
  return css()
}
