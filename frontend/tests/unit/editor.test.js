import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { useStore } from '@/store'
import { put } from '@/utils/api'
import { createModeLoader, modeFor, metadataMode, modeImporters, modes } from '@/editor/modes'
import { isTitle } from '@/editor/modes/rst'
import { lineSeparatorOf } from '@/editor/editor'
import { createSaver, saveButton, joinText, setSaver, clearSaver, saveCurrent, trackChanges } from '@/editor/save'

// A mode script that resolves when the test says so, and notes when it was asked for and built.
function deferredScript(name, log, { dependencies = [], fail = false } = {}) {
  let release
  const gate = new Promise((resolve, reject) => (release = () => (fail ? reject(new Error(`${name} is gone`)) : resolve())))
  const importer = vi.fn(async () => {
    log.push(`import ${name}`)
    await gate
    return {
      dependencies,
      create(deps) {
        log.push(`create ${name} with [${Object.keys(deps).sort()}]`)
        return { mode: name, deps }
      },
    }
  })
  return { importer, release }
}

describe('mode loader', () => {
  let log
  beforeEach(() => {
    log = []
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('fetches a mode once; every editor asking meanwhile gets the same load', async () => {
    const md = deferredScript('markdown', log)
    const loader = createModeLoader({ markdown: md.importer })
    const waiting = [loader.load('markdown'), loader.load('markdown'), loader.load('markdown')]
    md.release()
    const got = await Promise.all(waiting)
    expect(got[0]).toEqual({ mode: 'markdown', deps: {} })
    expect(got[1]).toBe(got[0])
    expect(got[2]).toBe(got[0])
    expect(await loader.load('markdown')).toBe(got[0])
    expect(md.importer).toHaveBeenCalledTimes(1)
    expect(log).toEqual(['import markdown', 'create markdown with []'])
  })

  it('loads the modes a mode builds on before building it, and hands them over', async () => {
    const html = deferredScript('htmlmixed', log)
    const php = deferredScript('php', log, { dependencies: ['htmlmixed'] })
    const loader = createModeLoader({ htmlmixed: html.importer, php: php.importer })
    const pending = loader.load('php')
    php.release()
    await vi.waitFor(() => expect(log).toContain('import htmlmixed'))
    expect(log).not.toContain('create php with [htmlmixed]')
    html.release()
    const ext = await pending
    expect(log).toEqual(['import php', 'import htmlmixed', 'create htmlmixed with []', 'create php with [htmlmixed]'])
    // The dependency is the very extension other editors get for it.
    expect(ext.deps.htmlmixed).toBe(await loader.load('htmlmixed'))
    expect(html.importer).toHaveBeenCalledTimes(1)
  })

  it('leaves plain text when a script fails, for every waiter, and tries again next time', async () => {
    const broken = deferredScript('yaml', log, { fail: true })
    const importers = { yaml: broken.importer }
    const loader = createModeLoader(importers)
    const waiting = [loader.load('yaml'), loader.load('yaml')]
    broken.release()
    expect(await Promise.all(waiting)).toEqual([null, null])
    expect(broken.importer).toHaveBeenCalledTimes(1)

    const fixed = deferredScript('yaml', log)
    importers.yaml = fixed.importer
    fixed.release()
    expect(await loader.load('yaml')).toEqual({ mode: 'yaml', deps: {} })
  })

  it('leaves plain text when a mode it builds on fails', async () => {
    const html = deferredScript('htmlmixed', log, { fail: true })
    const php = deferredScript('php', log, { dependencies: ['htmlmixed'] })
    const loader = createModeLoader({ htmlmixed: html.importer, php: php.importer })
    php.release()
    html.release()
    expect(await loader.load('php')).toBeNull()
    expect(log).not.toContain('create php with [htmlmixed]')
  })

  it.each([[null], [undefined], [''], ['cobol'], ['constructor'], ['__proto__']])('edits %s as plain text', async (name) => {
    const loader = createModeLoader({})
    expect(await loader.load(name)).toBeNull()
  })
})

describe('modes for languages', () => {
  it.each([
    ['markdown', 'markdown'],
    ['asciidoc', 'asciidoc'],
    ['rst', 'rst'],
    ['htmlmixed', 'htmlmixed'],
    ['javascript', 'javascript'],
    ['golang', 'golang'],
    ['yaml', 'yaml'],
    ['toml', 'toml'],
    ['json', 'json'],
    ['css', 'css'],
    ['py', 'python'],
    ['sh', 'shell'],
    ['c', 'cpp'],
    ['hpp', 'cpp'],
    ['java', 'java'],
    ['php', 'php'],
    ['rs', 'rust'],
    ['sql', 'sql'],
    ['text', null],
    ['txt', null],
    ['MD', null],
    ['toString', null],
  ])('the language %s is edited in the mode %s', (language, mode) => {
    expect(modeFor(language)).toBe(mode)
  })

  it.each([
    ['{\n  "title": "x"\n}', 'json'],
    ['---\ntitle: x\n---', 'yaml'],
    ['+++\ntitle = "x"\n+++', 'toml'],
    ['title: x', null],
    [' ---', null],
    ['', null],
    [undefined, null],
  ])('front matter %j is edited as %s', (text, mode) => {
    expect(metadataMode(text)).toBe(mode)
  })

  // Each shipped mode script must load and give CodeMirror an extension; a wrong export name in
  // one of them would otherwise only show as a file that stays plain.
  it.each(Object.keys(modeImporters))('the %s script loads and builds', async (name) => {
    const ext = await modes.load(name)
    expect(ext).toBeTruthy()
  })
})

// Token names the line-oriented modes give each line's start, read from the parsed tree.
async function tokens(name, text) {
  const ext = await modes.load(name)
  const language = [ext].flat().find((e) => e.parser) ?? ext.language
  const tree = language.parser.parse(text)
  const found = []
  tree.iterate({
    enter(node) {
      if (node.type.isTop || node.type.name === '') return
      found.push([text.slice(node.from, node.to), node.type.name])
    },
  })
  return found
}

describe('reStructuredText and AsciiDoc highlighting', () => {
  it('rst: titles, directives, literal blocks, inline markup', async () => {
    const text = [
      'Title',
      '=====',
      '',
      'Some **strong** and ``code``::',
      '',
      '    literal *not emphasis*',
      '',
      'Back to text.',
      '',
      '.. note:: Mind this',
    ].join('\n')
    const got = await tokens('rst', text)
    expect(got).toContainEqual(['=====', 'heading'])
    expect(got).toContainEqual(['**strong**', 'strong'])
    expect(got).toContainEqual(['``code``', 'monospace'])
    expect(got).toContainEqual(['    literal *not emphasis*', 'monospace'])
    expect(got.find(([t]) => t === 'Back to text.')).toBeUndefined()
    expect(got).toContainEqual(['.. note::', 'keyword'])
  })

  it.each([
    ['Title', '=====', true],
    ['Title', '---', true],
    ['  Indented', '=====', false],
    ['=====', '=====', false],
    ['Title', 'text', false],
    ['Title', undefined, false],
  ])('rst: %j above %j is a section title: %s', (line, next, yes) => {
    expect(isTitle(line, next)).toBe(yes)
  })

  it('asciidoc: titles, attributes, listing blocks, inline markup', async () => {
    const text = ['= Document', ':toc: left', '', '[source,js]', '----', 'let *x* = 1', '----', '', 'A *bold* and _fine_ word.'].join('\n')
    const got = await tokens('asciidoc', text)
    expect(got).toContainEqual(['= Document', 'heading'])
    expect(got).toContainEqual([':toc:', 'propertyName'])
    expect(got).toContainEqual(['[source,js]', 'meta'])
    expect(got).toContainEqual(['let *x* = 1', 'monospace'])
    expect(got).toContainEqual(['*bold*', 'strong'])
    expect(got).toContainEqual(['_fine_', 'emphasis'])
  })
})

describe('saving', () => {
  it.each([
    [{ publish: false, schedule: '' }, 'save'],
    [{ publish: true, schedule: '' }, 'publish'],
    [{ publish: false, schedule: '2030-01-02T03:04' }, 'schedule'],
    [{ publish: true, schedule: '2030-01-02T03:04' }, 'schedule'],
  ])('%j animates the %s button', (how, button) => {
    expect(saveButton(how)).toBe(button)
  })

  it.each([
    ['body', undefined, 'body'],
    ['body', '---\ntitle: x\n---', '---\ntitle: x\n---\n\nbody'],
    ['', '+++\na = 1\n+++', '+++\na = 1\n+++\n\n'],
    ['body', '', 'body'],
  ])('body %j with front matter %j is saved as %j', (body, metadata, text) => {
    expect(joinText(body, metadata)).toBe(text)
  })

  let store
  let requests
  let answers
  let feedback
  let errors
  beforeEach(() => {
    setActivePinia(createPinia())
    store = useStore()
    store.baseURL = ''
    store.jwt = 'tok'
    requests = []
    answers = []
    vi.stubGlobal('fetch', async (url, init) => {
      requests.push({ url, method: init.method, headers: init.headers, body: init.body })
      return answers.shift() ?? new Response('', { status: 200 })
    })
    feedback = []
    errors = []
  })

  function saver(texts) {
    return createSaver({
      store,
      path: () => '/files/docs/post.md',
      texts: () => texts,
      put,
      feedback: {
        loading: (name) => feedback.push(`loading ${name}`),
        success: (name) => feedback.push(`success ${name}`),
        done: (name) => feedback.push(`done ${name}`),
      },
      showError: (err) => errors.push(err),
    })
  }

  it('sends front matter, an empty line and the body; a plain save carries no schedule', async () => {
    const save = saver({ body: 'Hello', metadata: '---\ntitle: Hi\n---' })
    expect(await save({ publish: false })).toBe(true)
    expect(requests).toEqual([
      {
        url: '/api/resource/docs/post.md',
        method: 'PUT',
        headers: { Authorization: 'Bearer tok', Publish: 'false' },
        body: '---\ntitle: Hi\n---\n\nHello',
      },
    ])
    expect(feedback).toEqual(['loading save', 'success save'])
    expect(errors).toEqual([])
  })

  it('publishes with the Publish header and the publish button', async () => {
    await saver({ body: 'x' })({ publish: true })
    expect(requests[0].headers.Publish).toBe('true')
    expect(requests[0].body).toBe('x')
    expect(feedback).toEqual(['loading publish', 'success publish'])
  })

  it('uses a chosen schedule once: the next save goes without it', async () => {
    store.setSchedule('2030-05-06T07:08')
    const save = saver({ body: 'x' })
    await save()
    expect(requests[0].headers).toMatchObject({ Publish: 'false', Schedule: '2030-05-06T07:08' })
    expect(feedback).toEqual(['loading schedule', 'success schedule'])
    expect(store.schedule).toBe('')
    await save()
    expect(requests[1].headers.Schedule).toBeUndefined()
    expect(feedback.slice(2)).toEqual(['loading save', 'success save'])
  })

  it('reports a refused save, restores the button and forgets the schedule', async () => {
    store.setSchedule('2030-05-06T07:08')
    answers.push(new Response('403 Forbidden\n', { status: 403 }))
    expect(await saver({ body: 'x' })()).toBe(false)
    expect(feedback).toEqual(['loading schedule', 'done schedule'])
    expect(errors).toEqual(['403 Forbidden\n'])
    expect(store.schedule).toBe('')
  })

  it('tracks unsaved text: typing, a save, typing during a failed save, line ends', async () => {
    const held = { body: 'a\r\nb', metadata: undefined }
    const changes = trackChanges(() => ({ ...held }))
    const save = createSaver({
      store,
      path: () => '/files/docs/post.md',
      texts: () => ({ ...held }),
      put,
      feedback: { loading() {}, success() {}, done() {} },
      showError: (err) => errors.push(err),
      onSaved: changes.saved,
    })
    // The code editor holds "\r\n" as "\n": opening such a file is no change.
    held.body = 'a\nb'
    expect(changes.changed()).toBe(false)
    held.body = 'a\nb!'
    expect(changes.changed()).toBe(true)
    expect(await save()).toBe(true)
    expect(changes.changed()).toBe(false)
    // What is typed while a save runs stays unsaved once it is done.
    let finish
    answers.push(new Promise((resolve) => (finish = resolve)))
    held.body = 'a\nb!?'
    const saving = save()
    held.body = 'a\nb!?.'
    finish(new Response('', { status: 200 }))
    await saving
    expect(changes.changed()).toBe(true)
    held.body = 'a\nb!?'
    expect(changes.changed()).toBe(false)
    // A refused save leaves the text unsaved.
    held.body = 'other'
    answers.push(new Response('403 Forbidden\n', { status: 403 }))
    expect(await save()).toBe(false)
    expect(changes.changed()).toBe(true)
  })

  it('goes through whichever editor registered last', async () => {
    const first = vi.fn()
    const second = vi.fn()
    setSaver(first)
    setSaver(second)
    // The first editor going away after the second came must not unregister the second.
    clearSaver(first)
    expect(await saveCurrent({ publish: true })).toBe(true)
    expect(second).toHaveBeenCalledWith({ publish: true })
    expect(first).not.toHaveBeenCalled()
    clearSaver(second)
    expect(await saveCurrent()).toBe(false)
  })
})

describe('line ends', () => {
  it.each([
    ['one\r\ntwo\r\n', '\r\n'],
    ['one\r\ntwo', '\r\n'],
    ['one\ntwo\n', null],
    ['one\r\ntwo\nthree', null], // mixed: the default keeps every line a line
    ['\none\r\n', null],
    ['no line end', null],
    ['', null],
  ])('%j is edited with %j', (text, separator) => {
    expect(lineSeparatorOf(text)).toBe(separator)
  })
})
