// What the preview works out from the resource and its folder, apart from how it is drawn.
import { removePrefix } from '@/utils/url'

// The browser loads these itself (the auth cookie stands in for the header): the file as a
// download, and the same inline for <img>, <video> and the PDF viewer.
export function previewURLs(baseURL, url) {
  const download = `${baseURL}/api/download${removePrefix(url)}`
  return { download, inline: `${download}?&inline=true` }
}

// The entries before and after the file in the folder's listing, in the server's order; folders
// count too. The file is the first entry of its name.
export function neighbours(items, name) {
  const list = items || []
  const i = list.findIndex((item) => item.name === name)
  if (i === -1) return { previous: '', next: '' }
  return { previous: list[i - 1]?.url || '', next: list[i + 1]?.url || '' }
}

// The extension is compared without regard to case: "REPORT.PDF" is as much a PDF.
export function isPDF(req) {
  return (req.extension || '').toLowerCase() === '.pdf'
}
