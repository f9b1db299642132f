// SCSS; the indented Sass syntax reads well enough with the same grammar.
import { sass } from '@codemirror/lang-sass'

export function create() {
  return sass()
}
