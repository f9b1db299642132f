import { rust } from '@codemirror/lang-rust'

export function create() {
  return rust()
}
