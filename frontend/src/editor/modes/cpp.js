// C and C++ alike: the C++ grammar reads C as well.
import { cpp } from '@codemirror/lang-cpp'

export function create() {
  return cpp()
}
