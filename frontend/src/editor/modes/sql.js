import { sql } from '@codemirror/lang-sql'

export function create() {
  return sql()
}
