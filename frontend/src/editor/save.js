// The editor on screen registers how to save it; the Save and Publish buttons, Ctrl+S and the
// Schedule prompt all go through here, so they never need to know which editor is open.
let saver = null

export function setSaver(fn) {
  saver = fn
}

// Unregisters `fn` only if it is still the one registered: an editor going away must not remove
// the saver of the editor that replaced it.
export function clearSaver(fn) {
  if (saver === fn) saver = null
}

// Resolves to false when no editor is open.
export async function saveCurrent({ publish = false } = {}) {
  if (!saver) return false
  await saver({ publish })
  return true
}

// The toolbar button that shows how the save goes: a date chosen in the Schedule prompt makes it a
// scheduled publication, whatever pressed Save.
export function saveButton({ publish, schedule }) {
  if (schedule) return 'schedule'
  return publish ? 'publish' : 'save'
}

// A file with front matter is saved as the block, an empty line and the body, which is how the
// server splits it again. Emptying the front-matter editor leaves a file without front matter
// rather than one that starts with two empty lines.
export function joinText(body, metadata) {
  if (metadata === null || metadata === undefined || metadata === '') return body
  return `${metadata}\n\n${body}`
}

// Whether the editors hold text that was not saved: `texts()` as for createSaver; `saved(texts)`
// records what a successful save sent (what was typed while it ran stays unsaved). Line ends are
// compared as the code editor holds them ("\n" for "\r\n" and "\r"), so that opening a file with
// Windows line ends does not count as a change.
export function trackChanges(texts) {
  const lines = (text) => (typeof text === 'string' ? text.replace(/\r\n?/g, '\n') : null)
  const key = ({ body, metadata }) => JSON.stringify([lines(body), lines(metadata)])
  let saved = key(texts())
  return {
    changed: () => key(texts()) !== saved,
    saved: (sent) => {
      saved = key(sent)
    },
  }
}

// The whole save: which button to animate, the text, the request, the feedback. `texts()` gives
// { body, metadata } as the editors hold them now (metadata undefined when the file has none).
// The chosen schedule is used once, failed or not. A failure leaves the editors as they are, so
// the user can save again. `onSaved`, when given, hears what a successful save sent.
export function createSaver({ store, path, texts, put, feedback, showError, onSaved }) {
  return async ({ publish = false } = {}) => {
    const schedule = store.schedule || ''
    const button = saveButton({ publish, schedule })
    const { body, metadata } = texts()
    const text = joinText(body, metadata)
    feedback.loading(button)
    try {
      await put(path(), text, publish, schedule)
      feedback.success(button)
      onSaved?.({ body, metadata })
      return true
    } catch (err) {
      feedback.done(button)
      showError(err)
      return false
    } finally {
      store.setSchedule('')
    }
  }
}
