// PHP lives inside HTML: the HTML mode is loaded first and PHP is parsed within it.
import { php } from '@codemirror/lang-php'

export const dependencies = ['htmlmixed']

export function create({ htmlmixed }) {
  return php({ baseLanguage: htmlmixed.language })
}
