import { describe, it, expect } from 'vitest'
import { humanSize, relativeTime } from '@/utils/format'

describe('humanSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1234567, '1.18 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [1024 ** 8 * 3, '3 YB'],
    [1024 ** 9, '1024 YB'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(humanSize(bytes)).toBe(text)
  })
})

describe('relativeTime', () => {
  const now = Date.parse('2026-01-10T12:00:00Z')
  it.each([
    ['2026-01-10T09:00:00Z', 'en', '3 hours ago'],
    ['2026-01-10T11:59:30Z', 'en', '30 seconds ago'],
    ['2026-01-12T12:00:00Z', 'en', 'in 2 days'],
    ['2025-01-01T12:00:00Z', 'en', 'last year'],
    ['2026-01-10T09:00:00Z', 'de', 'vor 3 Stunden'],
  ])('%s in %s → %s', (date, locale, text) => {
    expect(relativeTime(date, locale, now)).toBe(text)
  })
  it('gives nothing for an unreadable date', () => {
    expect(relativeTime('not a date', 'en', now)).toBe('')
  })
})
