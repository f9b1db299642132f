import { createI18n } from 'vue-i18n'
import en from './en.json'
import fr from './fr.json'
import pt from './pt.json'
import ja from './ja.json'
import zhCN from './zh-cn.json'
import zhTW from './zh-tw.json'
import es from './es.json'
import de from './de.json'

export const messages = { en, fr, pt, ja, 'zh-cn': zhCN, 'zh-tw': zhTW, es, de }

// Codes in the order the language selector lists them, with the key of each one's own name.
export const languages = [
  ['en', 'languages.en'],
  ['fr', 'languages.fr'],
  ['pt', 'languages.pt'],
  ['ja', 'languages.ja'],
  ['zh-cn', 'languages.zhCN'],
  ['zh-tw', 'languages.zhTW'],
  ['es', 'languages.es'],
  ['de', 'languages.de'],
]

export function detectLocale(nav = typeof navigator !== 'undefined' ? navigator : {}) {
  const lang = String(nav.language || nav.browserLanguage || '').toLowerCase()
  if (lang.startsWith('en')) return 'en'
  if (lang.startsWith('fr')) return 'fr'
  if (lang.startsWith('pt')) return 'pt'
  if (lang.startsWith('ja')) return 'ja'
  if (lang.startsWith('zh-cn')) return 'zh-cn'
  if (lang.startsWith('zh-tw')) return 'zh-tw'
  if (lang.startsWith('zh')) return 'zh-cn'
  if (lang.startsWith('es')) return 'es'
  if (lang.startsWith('de')) return 'de'
  return 'en'
}

export const i18n = createI18n({
  legacy: false,
  locale: detectLocale(),
  fallbackLocale: 'en',
  messages,
  // Missing keys quietly show English; that is intended, not worth a console line each time.
  missingWarn: false,
  fallbackWarn: false,
})

// The active locale, also used for dates; the user's own, else the browser's.
export function applyLocale(locale) {
  const code = locale || detectLocale()
  i18n.global.locale.value = code
  if (typeof document !== 'undefined') document.documentElement.lang = code
  return code
}
