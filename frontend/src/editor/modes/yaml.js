import { yaml } from '@codemirror/lang-yaml'

export function create() {
  return yaml()
}
