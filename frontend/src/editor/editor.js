// The text editor proper: CodeMirror with the settings the file view asks for. This module and all
// of CodeMirror are fetched only when a file is opened for editing; the syntax modes come later
// still, one by one (see modes.js).
import { EditorState, Compartment } from '@codemirror/state'
import {
  EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, highlightSpecialChars,
  drawSelection, dropCursor, rectangularSelection, crosshairCursor,
} from '@codemirror/view'
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands'
import { HighlightStyle, syntaxHighlighting, indentOnInput, bracketMatching } from '@codemirror/language'
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search'
import { tags as t } from '@lezer/highlight'
import { modes } from './modes'

// Colours come from the page's variables (see the editor's stylesheet), so light and dark both work.
const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword, t.definitionKeyword, t.moduleKeyword], color: 'var(--cm-keyword)' },
  { tag: [t.string, t.special(t.string), t.regexp, t.inserted], color: 'var(--cm-string)' },
  { tag: [t.number, t.bool, t.null, t.atom, t.unit], color: 'var(--cm-number)' },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: 'var(--cm-comment)', fontStyle: 'italic' },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.definition(t.function(t.variableName))], color: 'var(--cm-function)' },
  { tag: [t.typeName, t.className, t.namespace, t.tagName, t.standard(t.variableName)], color: 'var(--cm-type)' },
  { tag: [t.propertyName, t.attributeName], color: 'var(--cm-property)' },
  { tag: [t.definition(t.variableName), t.special(t.variableName)], color: 'var(--cm-variable)' },
  { tag: [t.meta, t.processingInstruction, t.annotation, t.contentSeparator], color: 'var(--cm-meta)' },
  { tag: [t.invalid, t.deleted], color: 'var(--cm-invalid)' },
  { tag: t.heading, fontWeight: '700', color: 'var(--cm-heading)' },
  { tag: t.heading1, fontWeight: '700', fontSize: '1.3em', color: 'var(--cm-heading)' },
  { tag: t.heading2, fontWeight: '700', fontSize: '1.15em', color: 'var(--cm-heading)' },
  { tag: t.strong, fontWeight: '700' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.strikethrough, textDecoration: 'line-through' },
  { tag: [t.link, t.url], color: 'var(--cm-link)', textDecoration: 'underline' },
  { tag: t.monospace, fontFamily: 'var(--cm-mono)', color: 'var(--cm-string)' },
  { tag: [t.quote], color: 'var(--cm-comment)' },
  { tag: [t.list], color: 'var(--cm-keyword)' },
])

// The line end a text is edited with. CodeMirror splits a document on any line end and joins its
// lines with "\n"; a text whose every line end is "\r\n" is split and joined on "\r\n" alone, so
// that editing a Windows file does not rewrite all its line ends. Null for the default.
export function lineSeparatorOf(text) {
  return /\r\n/.test(text) && !/(^|[^\r])\n/.test(text) ? '\r\n' : null
}

// The file's language (a mode name from modes.js) decides the highlighting; `look` is "prose"
// (a reading face, wrapped lines) or "code" (monospace, line numbers where wanted).
export function createEditor({ parent, doc, mode, numbers = false, wrap = false, look = 'code', label, focus = false }) {
  const language = new Compartment()
  const extensions = [
    highlightSpecialChars(),
    history(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(highlight),
    bracketMatching(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
    language.of([]),
    EditorView.editorAttributes.of({ class: `cm-look-${look}` }),
  ]
  if (label) extensions.push(EditorView.contentAttributes.of({ 'aria-label': label }))
  if (numbers) extensions.push(lineNumbers(), highlightActiveLineGutter())
  if (wrap) extensions.push(EditorView.lineWrapping)
  const separator = lineSeparatorOf(doc)
  if (separator) extensions.push(EditorState.lineSeparator.of(separator))

  const view = new EditorView({ parent, state: EditorState.create({ doc, extensions }) })
  if (focus) view.focus()

  let destroyed = false
  // The editor is usable at once as plain text; the mode switches in when its script is there.
  const ready = modes.load(mode).then((ext) => {
    if (!ext || destroyed) return false
    view.dispatch({ effects: language.reconfigure(ext) })
    return true
  })

  return {
    view,
    ready,
    // In the line ends the document was opened with (see lineSeparatorOf).
    text: () => view.state.sliceDoc(),
    destroy() {
      destroyed = true
      view.destroy()
    },
  }
}
