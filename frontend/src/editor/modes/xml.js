import { xml } from '@codemirror/lang-xml'

export function create() {
  return xml()
}
