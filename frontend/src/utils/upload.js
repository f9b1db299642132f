// Uploading files from the file chooser or dropped from the desktop: where they go, whether
// they would replace something, and one progress value for all of them.
import { useStore } from '@/store'
import { fetch as fetchResource, post } from '@/utils/api'
import * as buttons from '@/utils/buttons'
import { showError } from '@/utils/notify'

// The listing item an element belongs to: the element itself or one of its nearest five
// ancestors that carries an item index.
export function itemElement(el, climb = 5) {
  for (let i = 0; el && i <= climb; i++, el = el.parentElement) {
    if (el.dataset && el.dataset.index !== undefined) return el
  }
  return null
}

// The folder a drop on `el` goes into: a folder item under the pointer, else null for the
// folder being shown.
export function dropFolder(el, items) {
  const found = itemElement(el)
  if (!found) return null
  const item = items?.[Number(found.dataset.index)]
  return item && item.isDir ? item : null
}

// The path, relative to the folder being shown, of the folder that receives the files.
export function targetPart(folder) {
  return folder ? encodeURIComponent(folder.name) + '/' : ''
}

// True when any file would land on the name of something already in the target folder.
export function hasConflict(files, items) {
  const names = new Set((items || []).map((item) => item.name))
  return Array.from(files).some((file) => names.has(file.name))
}

export function uploadPath(routePath, part, name) {
  const folder = routePath.endsWith('/') ? routePath : routePath + '/'
  return folder + part + encodeURIComponent(name)
}

// One file's progress in percent; an empty file is done as soon as it is sent.
export function filePercent(loaded, total) {
  if (!total) return 100
  return (loaded / total) * 100
}

// The progress of several uploads together, in whole percent, rounded up so that anything sent
// shows.
export function averageProgress(percents) {
  if (!percents.length) return 0
  return Math.ceil(percents.reduce((a, b) => a + b, 0) / percents.length)
}

// Sends all files at once into routePath + part. Resolves once every file is stored or the first
// failure has been reported.
export async function uploadFiles(files, routePath, part, overwrite) {
  const store = useStore()
  const list = Array.from(files)
  if (!list.length) return
  const percents = list.map(() => 0)
  let failed = false
  buttons.loading('upload')
  try {
    await Promise.all(
      list.map((file, i) =>
        post(uploadPath(routePath, part, file.name), file, overwrite, (event) => {
          if (failed) return
          percents[i] = filePercent(event.loaded, event.total)
          store.setProgress(averageProgress(percents))
        }),
      ),
    )
    buttons.success('upload')
    store.setProgress(0)
    store.setReload(true)
  } catch (error) {
    failed = true
    buttons.done('upload')
    store.setProgress(0)
    showError(error)
  }
}

// Files chosen or dropped: check the target folder for names already taken, ask before
// replacing, then upload. `folder` is the listing item the files were dropped on, or null for the
// folder being shown.
export async function handleFiles(files, routePath, folder) {
  const store = useStore()
  const list = Array.from(files)
  if (!list.length) return
  const part = targetPart(folder)
  let existing
  if (folder) {
    try {
      existing = (await fetchResource(uploadPath(routePath, part, ''))).items
    } catch (error) {
      showError(error)
      return
    }
  } else {
    existing = store.req.items
  }
  if (!hasConflict(list, existing)) {
    await uploadFiles(list, routePath, part, false)
    return
  }
  store.showHover({
    prompt: 'replace',
    confirm: (event) => {
      event?.preventDefault?.()
      store.closeHovers()
      uploadFiles(list, routePath, part, true)
    },
  })
}
