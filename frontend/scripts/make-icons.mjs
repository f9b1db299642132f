// Makes the PNG icons and favicon.ico from the logo. Run by hand when the logo changes (needs
// rsvg-convert from Debian's librsvg2-bin); the results are committed, the build does not run it.
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'

const logo = 'src/assets/logo.svg'
const out = 'public/static/img/icons'
mkdirSync(out, { recursive: true })

const png = (size) => execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), logo])

const icons = {
  'favicon-16x16.png': 16,
  'favicon-32x32.png': 32,
  'apple-touch-icon-152x152.png': 152,
  'msapplication-icon-144x144.png': 144,
  'android-chrome-192x192.png': 192,
  'android-chrome-512x512.png': 512,
}
for (const [name, size] of Object.entries(icons)) writeFileSync(`${out}/${name}`, png(size))

// An ICO file may hold PNG images directly: a 6-byte header, a 16-byte entry per image, the data.
const sizes = [16, 32, 48]
const images = sizes.map(png)
const header = Buffer.alloc(6 + 16 * images.length)
header.writeUInt16LE(0, 0)
header.writeUInt16LE(1, 2)
header.writeUInt16LE(images.length, 4)
let offset = header.length
images.forEach((img, i) => {
  const e = 6 + 16 * i
  header.writeUInt8(sizes[i] % 256, e)
  header.writeUInt8(sizes[i] % 256, e + 1)
  header.writeUInt16LE(1, e + 4)
  header.writeUInt16LE(32, e + 6)
  header.writeUInt32LE(img.length, e + 8)
  header.writeUInt32LE(offset, e + 12)
  offset += img.length
})
writeFileSync(`${out}/favicon.ico`, Buffer.concat([header, ...images]))
writeFileSync(`${out}/logo.svg`, readFileSync(logo))
