// The editor on screen registers how to save it; the Save and Publish buttons, Ctrl+S and the
// Schedule prompt all go through here, so they never need to know which editor is open.
let saver = null

export function setSaver(fn) {
  saver = fn
}

// Resolves to false when no editor is open.
export async function saveCurrent({ publish = false } = {}) {
  if (!saver) return false
  await saver({ publish })
  return true
}
