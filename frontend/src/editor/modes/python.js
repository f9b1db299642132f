import { python } from '@codemirror/lang-python'

export function create() {
  return python()
}
