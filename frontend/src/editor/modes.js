// Syntax modes of the editor. The editor itself knows only plain text; each mode is a script of its
// own (src/editor/modes/NAME.js, built as static/js/modes/NAME/NAME.*.js) fetched the first time a
// file needs it, so that opening the login page or a folder never pays for a grammar.
//
// A mode script exports `create(dependencies)`, which returns the CodeMirror extension, and may
// export `dependencies`, the names of other modes it builds on (PHP is highlighted inside HTML);
// those are loaded before `create` runs and handed to it by name.

// Each loader is created over a table of importers, one per mode name, so tests can give their own.
export function createModeLoader(importers) {
  const loads = new Map()

  async function fetchMode(name) {
    const script = await importers[name]()
    const deps = {}
    await Promise.all(
      (script.dependencies || []).map(async (dep) => {
        const ext = await load(dep)
        if (!ext) throw new Error(`the mode ${dep} that ${name} builds on did not load`)
        deps[dep] = ext
      }),
    )
    return script.create(deps)
  }

  // Resolves with the mode's extension, or null for plain text: unknown names and modes that fail
  // to load alike. Every caller asking while a load runs waits for that same load. A failed load is
  // forgotten, so the next file that needs the mode tries again (the network may be back).
  function load(name) {
    if (!name || !Object.hasOwn(importers, name)) return Promise.resolve(null)
    let pending = loads.get(name)
    if (!pending) {
      pending = fetchMode(name).catch((err) => {
        console.warn(`The editor mode ${name} could not be loaded; editing as plain text.`, err)
        loads.delete(name)
        return null
      })
      loads.set(name, pending)
    }
    return pending
  }

  return { load }
}

// The editor languages the server names (the file's extension, with a few renamed) and the mode
// each is highlighted with. Names not listed are edited as plain text.
const languageModes = {
  markdown: 'markdown',
  asciidoc: 'asciidoc',
  rst: 'rst',
  htmlmixed: 'htmlmixed',
  html: 'htmlmixed',
  htm: 'htmlmixed',
  vue: 'htmlmixed',
  xml: 'xml',
  rss: 'xml',
  svg: 'xml',
  xsl: 'xml',
  javascript: 'javascript',
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'javascript',
  ts: 'typescript',
  tsx: 'typescript',
  json: 'json',
  yaml: 'yaml',
  yml: 'yaml',
  toml: 'toml',
  tml: 'toml',
  css: 'css',
  scss: 'sass',
  sass: 'sass',
  py: 'python',
  python: 'python',
  golang: 'golang',
  go: 'golang',
  sh: 'shell',
  bash: 'shell',
  zsh: 'shell',
  c: 'cpp',
  h: 'cpp',
  cc: 'cpp',
  cpp: 'cpp',
  cxx: 'cpp',
  hh: 'cpp',
  hpp: 'cpp',
  hxx: 'cpp',
  cs: 'csharp',
  java: 'java',
  kt: 'kotlin',
  php: 'php',
  rs: 'rust',
  sql: 'sql',
  pl: 'perl',
  pm: 'perl',
  rb: 'ruby',
  lua: 'lua',
  ps1: 'powershell',
  ini: 'properties',
  conf: 'properties',
  cfg: 'properties',
  properties: 'properties',
  tex: 'stex',
  sty: 'stex',
  d: 'd',
  f: 'fortran',
  f90: 'fortran',
  diff: 'diff',
  patch: 'diff',
}

export function modeFor(language) {
  return Object.hasOwn(languageModes, language) ? languageModes[language] : null
}

// Front matter is JSON, YAML or TOML, told apart by its opening delimiter.
export function metadataMode(metadata) {
  const text = metadata || ''
  if (text.startsWith('{')) return 'json'
  if (text.startsWith('---')) return 'yaml'
  if (text.startsWith('+++')) return 'toml'
  return null
}

// One entry per mode script. Written out one by one so the bundler sees each import and makes each
// mode a chunk of its own.
export const modeImporters = {
  markdown: () => import('./modes/markdown.js'),
  asciidoc: () => import('./modes/asciidoc.js'),
  rst: () => import('./modes/rst.js'),
  htmlmixed: () => import('./modes/htmlmixed.js'),
  xml: () => import('./modes/xml.js'),
  javascript: () => import('./modes/javascript.js'),
  typescript: () => import('./modes/typescript.js'),
  json: () => import('./modes/json.js'),
  yaml: () => import('./modes/yaml.js'),
  toml: () => import('./modes/toml.js'),
  css: () => import('./modes/css.js'),
  sass: () => import('./modes/sass.js'),
  python: () => import('./modes/python.js'),
  golang: () => import('./modes/golang.js'),
  shell: () => import('./modes/shell.js'),
  cpp: () => import('./modes/cpp.js'),
  csharp: () => import('./modes/csharp.js'),
  java: () => import('./modes/java.js'),
  kotlin: () => import('./modes/kotlin.js'),
  php: () => import('./modes/php.js'),
  rust: () => import('./modes/rust.js'),
  sql: () => import('./modes/sql.js'),
  perl: () => import('./modes/perl.js'),
  ruby: () => import('./modes/ruby.js'),
  lua: () => import('./modes/lua.js'),
  powershell: () => import('./modes/powershell.js'),
  properties: () => import('./modes/properties.js'),
  stex: () => import('./modes/stex.js'),
  d: () => import('./modes/d.js'),
  fortran: () => import('./modes/fortran.js'),
  diff: () => import('./modes/diff.js'),
}

export const modes = createModeLoader(modeImporters)
