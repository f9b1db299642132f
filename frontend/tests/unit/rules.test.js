import { describe, it, expect } from 'vitest'
import {
  parseRules, formatRules, parseCommands, formatCommands, parseCommandLines, parseListOption, eventTitle, optionLabel,
} from '@/utils/rules'

const pathRule = (allow, path) => ({ allow, path, regex: false, regexp: { raw: '' } })
const regexRule = (allow, raw) => ({ allow, path: '', regex: true, regexp: { raw } })

describe('rules text', () => {
  it('parses path and expression rules in order and skips other lines', () => {
    expect(parseRules('allow /public\ndisallow regex \\.secret$\nbogus line')).toEqual([
      pathRule(true, '/public'),
      regexRule(false, '\\.secret$'),
    ])
  })

  it.each([
    ['a lone keyword', 'allow', []],
    ['an empty text', '', []],
    ['an unknown keyword', 'permit /a', []],
    ['spaces kept in the path', 'disallow /My Documents/x y', [pathRule(false, '/My Documents/x y')]],
    ['spaces kept in the expression', 'allow regex a b', [regexRule(true, 'a b')]],
    ['two spaces make an empty word', 'allow  /a', [pathRule(true, ' /a')]],
    ['a trailing space gives an empty path', 'allow ', [pathRule(true, '')]],
  ])('%s', (_, text, want) => expect(parseRules(text)).toEqual(want))

  it('formats rules one per line and reads them back the same', () => {
    const rules = [pathRule(true, '/public'), regexRule(false, '[\\\\/]\\..+'), pathRule(false, '/a b')]
    const text = formatRules(rules)
    expect(text).toBe('allow /public\ndisallow regex [\\\\/]\\..+\ndisallow /a b')
    expect(parseRules(text)).toEqual(rules)
  })

  it('formats no rules as an empty text', () => {
    expect(formatRules([])).toBe('')
    expect(formatRules(null)).toBe('')
  })
})

describe('commands text', () => {
  it.each([
    ['', []],
    ['git svn', ['git', 'svn']],
    ['git  svn', ['git', '', 'svn']],
  ])('%j', (text, want) => {
    expect(parseCommands(text)).toEqual(want)
    expect(formatCommands(want)).toBe(text)
  })

  it('treats a missing list as empty', () => expect(formatCommands(undefined)).toBe(''))

  it.each([
    ['', []],
    ['  \n ', []],
    ['echo a\necho b', ['echo a', 'echo b']],
    ['\n echo a \n', ['echo a']],
  ])('event command lines %j', (text, want) => expect(parseCommandLines(text)).toEqual(want))
})

describe('generator options', () => {
  it.each([
    ['a b', ['a', 'b']],
    [' a b', ['a', 'b']],
    ['', []],
  ])('list text %j', (text, want) => expect(parseListOption(text)).toEqual(want))

  it.each([
    ['before_save', 'Before Save'],
    ['after_publish', 'After Publish'],
  ])('event title %s', (name, want) => expect(eventTitle(name)).toBe(want))

  it.each([
    ['CleanPublic', 'Clean Public'],
    ['Clean Public', 'Clean Public'],
    ['cleanPublic', 'Clean Public'],
  ])('option label %s', (name, want) => expect(optionLabel(name)).toBe(want))
})
