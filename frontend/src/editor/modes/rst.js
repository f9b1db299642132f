// reStructuredText. CodeMirror offers no grammar for it, so this is a small line-oriented
// tokenizer: section titles, directives and comments, literal blocks, lists, field lists and the
// inline markup (emphasis, strong, literals, roles, references, substitutions).
import { StreamLanguage, LanguageSupport } from '@codemirror/language'
import { EditorView, ViewPlugin, Decoration } from '@codemirror/view'

const adornment = /^([=\-`:'"~^_*+#<>.])\1{2,}\s*$/
const bullet = /^(\s*)([-*+•]|\d+[.)]|#[.)]|[a-zA-Z][.)]|\(\d+\))\s+/

const indentOf = (line) => line.match(/^\s*/)[0].length

function startOfLine(stream, state) {
  const line = stream.string
  const blank = /^\s*$/.test(line)
  // Indented text after "::" or a comment stays in that block until the indentation ends.
  if (state.block && !blank && indentOf(line) <= state.blockIndent) state.block = null
  if (state.block) {
    stream.skipToEnd()
    return state.block === 'literal' ? 'monospace' : 'comment'
  }
  if (blank) {
    if (state.literalNext) state.literalNext = 'armed'
    stream.skipToEnd()
    return null
  }
  if (state.literalNext === 'armed' && indentOf(line) > state.literalIndent) {
    state.block = 'literal'
    state.blockIndent = state.literalIndent
    state.literalNext = null
    stream.skipToEnd()
    return 'monospace'
  }
  state.literalNext = null
  if (adornment.test(line)) {
    stream.skipToEnd()
    return 'heading'
  }
  if (stream.match(/^\.\.\s+[\w:.+-]+::/)) {
    // A directive; its indented body is parsed as ordinary text.
    return 'keyword'
  }
  if (stream.match(/^\.\.\s+(_[^:]+:|\[[^\]]+\])/)) return 'link'
  if (stream.match(/^\.\.(\s|$)/)) {
    state.block = 'comment'
    state.blockIndent = indentOf(line)
    stream.skipToEnd()
    return 'comment'
  }
  if (stream.match(/^:[^:\s][^:]*:(\s|$)/)) return 'propertyName'
  if (stream.match(bullet)) return 'list'
  return undefined
}

function inline(stream) {
  if (stream.match(/^``.+?``/)) return 'monospace'
  if (stream.match(/^\*\*[^*\s](.*?[^*\s])?\*\*/)) return 'strong'
  if (stream.match(/^\*[^*\s](.*?[^*\s])?\*/)) return 'emphasis'
  if (stream.match(/^:[\w:.+-]+:`[^`]+`/)) return 'keyword'
  if (stream.match(/^`[^`]+`__?/)) return 'link'
  if (stream.match(/^`[^`]+`(:[\w:.+-]+:)?/)) return 'string'
  if (stream.match(/^\[[^\]\s]+\]_/)) return 'link'
  if (stream.match(/^[\w.-]+__?(?![\w])/)) return 'link'
  if (stream.match(/^\|[^|\s][^|]*\|/)) return 'variableName'
  if (stream.match(/^(https?|ftp|mailto):[^\s<>]+[^\s<>.,;:!?)]/)) return 'url'
  if (stream.eatWhile(/\w/)) return null
  stream.next()
  return null
}

export const rst = {
  name: 'rst',
  startState: () => ({ block: null, blockIndent: 0, literalNext: null, literalIndent: 0 }),
  copyState: (s) => ({ ...s }),
  token(stream, state) {
    if (stream.sol()) {
      const line = stream.string
      // A paragraph ending in "::" announces an indented literal block after a blank line.
      if (!state.block && /::\s*$/.test(line) && !/^\.\.\s/.test(line)) {
        state.pendingLiteral = true
        state.literalIndent = indentOf(line)
      }
      const style = startOfLine(stream, state)
      if (state.pendingLiteral) {
        state.pendingLiteral = false
        if (!state.block) state.literalNext = 'after'
      }
      if (style !== undefined) return style
    }
    return inline(stream)
  },
  blankLine(state) {
    if (state.literalNext) state.literalNext = 'armed'
  },
}

// A title is known by the adornment under it, and the tokenizer sees one line at a time; so the
// title lines are marked apart, over the visible part of the text.
export function isTitle(line, next) {
  return next !== undefined && adornment.test(next) && /^\S/.test(line) && !adornment.test(line)
}

const titleMark = Decoration.mark({ class: 'cm-rst-title' })

function titles(view) {
  const marks = []
  const doc = view.state.doc
  for (const { from, to } of view.visibleRanges) {
    for (let n = doc.lineAt(from).number; n <= doc.lineAt(to).number && n < doc.lines; n++) {
      const line = doc.line(n)
      if (isTitle(line.text, doc.line(n + 1).text)) marks.push(titleMark.range(line.from, line.to))
    }
  }
  return Decoration.set(marks)
}

const titlePlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = titles(view)
    }
    update(update) {
      if (update.docChanged || update.viewportChanged) this.decorations = titles(update.view)
    }
  },
  { decorations: (plugin) => plugin.decorations },
)

const titleLook = EditorView.baseTheme({
  '.cm-rst-title': { fontWeight: '700', color: 'var(--cm-heading, inherit)' },
})

export function create() {
  return new LanguageSupport(StreamLanguage.define(rst), [titlePlugin, titleLook])
}
