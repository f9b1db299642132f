// AsciiDoc. CodeMirror offers no grammar for it, so this is a small line-oriented tokenizer:
// titles, attribute entries, block attributes and titles, delimited blocks (listings, literals,
// passthroughs and comments shown as such), lists, admonitions and the inline markup.
import { StreamLanguage, LanguageSupport } from '@codemirror/language'

// Delimiter lines of the blocks whose content is not AsciiDoc, and how that content looks.
const verbatim = [
  [/^(-{4,})\s*$/, 'monospace'],
  [/^(\.{4,})\s*$/, 'monospace'],
  [/^(\+{4,})\s*$/, 'meta'],
  [/^(\/{4,})\s*$/, 'comment'],
]

function startOfLine(stream, state) {
  const line = stream.string
  if (state.block) {
    stream.skipToEnd()
    if (line.trimEnd() === state.block.delimiter) {
      state.block = null
      return 'contentSeparator'
    }
    return state.block.style
  }
  for (const [pattern, style] of verbatim) {
    const m = line.match(pattern)
    if (m) {
      state.block = { delimiter: m[1], style }
      stream.skipToEnd()
      return style === 'comment' ? 'comment' : 'contentSeparator'
    }
  }
  if (stream.match(/^\/\/(?!\/)/)) {
    stream.skipToEnd()
    return 'comment'
  }
  if (stream.match(/^(={1,6}|#{1,6})\s+\S/)) {
    stream.skipToEnd()
    return 'heading'
  }
  if (stream.match(/^([=*_]{4,}|-{2})\s*$/)) return 'contentSeparator'
  if (stream.match(/^'{3,}\s*$/) || stream.match(/^<{3,}\s*$/)) return 'contentSeparator'
  if (stream.match(/^:!?[\w-]+!?:/)) return 'propertyName'
  if (stream.match(/^\[\[?[^\]]*\]\]?\s*$/)) return 'meta'
  if (stream.match(/^\.[^\s.]/)) {
    stream.skipToEnd()
    return 'strong'
  }
  if (stream.match(/^(NOTE|TIP|IMPORTANT|WARNING|CAUTION):\s/)) return 'keyword'
  if (stream.match(/^\s*(\*{1,5}|-|\.{1,5}|\d+\.|[a-zA-Z]\.)\s+/)) return 'list'
  if (stream.match(/^[^\s:][^:]*::+(\s|$)/)) return 'strong'
  return undefined
}

function inline(stream) {
  if (stream.match(/^`[^`]+`/) || stream.match(/^\+[^+\s][^+]*\+/)) return 'monospace'
  if (stream.match(/^\*\*.+?\*\*/) || stream.match(/^\*[^*\s](.*?[^*\s])?\*/)) return 'strong'
  if (stream.match(/^__.+?__/) || stream.match(/^_[^_\s](.*?[^_\s])?_/)) return 'emphasis'
  if (stream.match(/^#[^#\s](.*?[^#\s])?#/)) return 'string.special'
  if (stream.match(/^<<[^>]+>>/)) return 'link'
  if (stream.match(/^(link|xref|image|include|mailto|footnote|kbd|btn|menu):[^\s[]*\[[^\]]*\]/)) return 'link'
  if (stream.match(/^(https?|ftp|irc):\/\/[^\s[<]+(\[[^\]]*\])?/)) return 'url'
  if (stream.match(/^\{[\w-]+\}/)) return 'variableName'
  if (stream.eatWhile(/\w/)) return null
  stream.next()
  return null
}

export const asciidoc = {
  name: 'asciidoc',
  startState: () => ({ block: null }),
  copyState: (s) => ({ block: s.block && { ...s.block } }),
  token(stream, state) {
    if (stream.sol()) {
      const style = startOfLine(stream, state)
      if (style !== undefined) return style
    }
    return inline(stream)
  },
}

export function create() {
  return new LanguageSupport(StreamLanguage.define(asciidoc))
}
