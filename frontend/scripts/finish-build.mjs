// After the build: the server renders index.html as a template, so the asset links get the base
// URL in front of them, and a stamp marks the build as complete for the embedding step.
import { readFileSync, writeFileSync } from 'node:fs'

const page = 'dist/index.html'
const html = readFileSync(page, 'utf8').replace(/(src|href)="\/static\//g, '$1="{{BaseURL | url}}/static/')
writeFileSync(page, html)
writeFileSync('dist/.stamp', '')
