import { java } from '@codemirror/lang-java'

export function create() {
  return java()
}
