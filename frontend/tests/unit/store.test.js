import { describe, it, expect, beforeEach } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { useStore, mutations, initialState } from '@/store'
import { i18n } from '@/i18n'
import { guardDecision } from '@/router'

describe('store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('starts from the page values', () => {
    const s = initialState({ css: 'a{}', recaptcha: 'key', staticGen: 'hugo', baseURL: '/b', noAuth: true, version: '1.5.5' })
    expect(s).toMatchObject({ css: 'a{}', recaptcha: 'key', staticGen: 'hugo', baseURL: '/b', noAuth: true, version: '1.5.5' })
    expect(s).toMatchObject({ user: {}, jwt: '', progress: 0, selected: [], multiple: false, show: null, clipboard: { key: '', items: [] } })
  })

  it('shows hovers by name or with a message and a confirm action', () => {
    const store = useStore()
    const confirm = () => {}
    store.showHover('deleteUser')
    expect(store.show).toBe('deleteUser')
    store.showHover({ prompt: 'replace', message: 'm', confirm })
    expect([store.show, store.showMessage, store.showConfirm]).toEqual(['replace', 'm', confirm])
    store.closeHovers()
    expect([store.show, store.showMessage]).toEqual([null, null])
  })

  it('keeps the selection in order and counts it', () => {
    const store = useStore()
    store.addSelected(4)
    store.addSelected(1)
    store.removeSelected(9)
    expect(store.selected).toEqual([4, 1])
    store.removeSelected(4)
    expect(store.selectedCount).toBe(1)
    store.resetSelected()
    expect(store.selectedCount).toBe(0)
  })

  it('merges user updates and ignores what is not an object', () => {
    const store = useStore()
    store.setUser({ ID: 1, username: 'a', locale: 'fr', viewMode: 'list' })
    expect(i18n.global.locale.value).toBe('fr')
    store.updateUser({ viewMode: 'mosaic' })
    store.updateUser('nonsense')
    store.updateUser(null)
    expect(store.user).toEqual({ ID: 1, username: 'a', locale: 'fr', viewMode: 'mosaic' })
  })

  it('reaches the multiple mutation by name despite the field of the same name', () => {
    const store = useStore()
    store.commit('multiple', true)
    expect(store.multiple).toBe(true)
    store.setMultiple(false)
    expect(store.multiple).toBe(false)
    expect(Object.keys(mutations)).toContain('multiple')
  })
})

describe('navigation guard', () => {
  const route = (fullPath, ...metas) => ({ fullPath, matched: metas.map((meta) => ({ meta })) })
  const admin = { admin: true }
  const plain = { admin: false }
  const layout = { requiresAuth: true }
  const settings = { disableNoAuth: true }

  it.each([
    ['renewal failed', route('/files/a?x=1', layout), { renewed: false, user: {}, noAuth: false }, { path: '/login', query: { redirect: '/files/a?x=1' } }],
    ['plain user, admin route', route('/settings/users', layout, settings, { requiresAdmin: true }), { renewed: true, user: plain, noAuth: false }, '/403'],
    ['admin, admin route', route('/settings/users', layout, settings, { requiresAdmin: true }), { renewed: true, user: admin, noAuth: false }, true],
    ['no-auth mode, settings', route('/settings/profile', layout, settings, {}), { renewed: true, user: admin, noAuth: true }, '/403'],
    ['no-auth mode, files', route('/files/', layout, {}), { renewed: true, user: plain, noAuth: true }, true],
  ])('%s', (_, to, state, want) => expect(guardDecision(to, state)).toEqual(want))
})
