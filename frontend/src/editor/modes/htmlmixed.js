// HTML with the scripts and stylesheets inside it highlighted as such.
import { html } from '@codemirror/lang-html'

export function create() {
  return html()
}
