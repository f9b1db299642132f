import { describe, it, expect } from 'vitest'
import { detectLocale, messages, languages, i18n, applyLocale } from '@/i18n'

function keys(table, prefix = '') {
  return Object.entries(table).flatMap(([k, v]) =>
    typeof v === 'object' && v !== null ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`],
  )
}

describe('detectLocale', () => {
  it.each([
    ['en-US', 'en'],
    ['fr-CA', 'fr'],
    ['pt-BR', 'pt'],
    ['ja', 'ja'],
    ['zh-CN', 'zh-cn'],
    ['zh-TW', 'zh-tw'],
    ['zh-HK', 'zh-cn'],
    ['zh', 'zh-cn'],
    ['es-419', 'es'],
    ['de-AT', 'de'],
    ['it-IT', 'en'],
    ['', 'en'],
  ])('%s → %s', (language, want) => expect(detectLocale({ language })).toBe(want))

  it('falls back to the legacy language property', () => {
    expect(detectLocale({ browserLanguage: 'DE-de' })).toBe('de')
  })
})

describe('translation tables', () => {
  const english = keys(messages.en).sort()

  it('has the eight languages in selector order', () => {
    expect(languages.map(([code]) => code)).toEqual(['en', 'fr', 'pt', 'ja', 'zh-cn', 'zh-tw', 'es', 'de'])
  })

  it.each(Object.keys(messages))('%s has exactly the English keys, none empty', (code) => {
    expect(keys(messages[code]).sort()).toEqual(english)
    for (const key of english) {
      const text = key.split('.').reduce((t, k) => t[k], messages[code])
      expect(typeof text === 'string' && text.trim() !== '', `${code} ${key}`).toBe(true)
    }
  })

  it.each(Object.keys(messages))('%s keeps the placeholders and the language names', (code) => {
    const t = messages[code]
    expect(t.prompts.deleteMessageMultiple).toContain('{count}')
    expect(t.prompts.filesSelected).toContain('{count}')
    for (const p of ['{0}', '{1}', '{2}']) expect(t.settings.rulesHelp2).toContain(p)
    expect(t.languages).toEqual(messages.en.languages)
  })

  it('switches the active language and falls back for an empty locale', () => {
    applyLocale('de')
    expect(i18n.global.t('login.submit')).toBe('Anmelden')
    expect(i18n.global.t('prompts.deleteMessageMultiple', { count: 3 })).toBe('Möchten Sie wirklich 3 Datei(en) löschen?')
    expect(applyLocale('')).toBe(detectLocale())
  })
})
