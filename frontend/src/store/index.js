import { defineStore } from 'pinia'
import { readPageValues } from '@/utils/constants'
import { applyLocale } from '@/i18n'

export function initialState(page = readPageValues()) {
  return {
    user: {},
    req: {},
    clipboard: { key: '', items: [] },
    css: page.css,
    recaptcha: page.recaptcha,
    staticGen: page.staticGen,
    baseURL: page.baseURL,
    noAuth: page.noAuth,
    version: page.version,
    jwt: '',
    progress: 0,
    schedule: '',
    loading: false,
    reload: false,
    selected: [],
    multiple: false,
    show: null,
    showMessage: null,
    showConfirm: null,
  }
}

// Every change of shared state goes through one of these, by name.
export const mutations = {
  closeHovers(state) {
    state.show = null
    state.showMessage = null
  },
  showHover(state, value) {
    if (typeof value !== 'object' || value === null) {
      state.show = value
      return
    }
    state.show = value.prompt
    state.showMessage = value.message
    state.showConfirm = value.confirm
  },
  setLoading(state, flag) {
    state.loading = flag
  },
  setReload(state, flag) {
    state.reload = flag
  },
  setUser(state, user) {
    applyLocale(user?.locale)
    state.user = user
  },
  setCSS(state, text) {
    state.css = text
  },
  setJWT(state, token) {
    state.jwt = token
  },
  multiple(state, flag) {
    state.multiple = flag
  },
  addSelected(state, index) {
    state.selected.push(index)
  },
  removeSelected(state, index) {
    const i = state.selected.indexOf(index)
    if (i !== -1) state.selected.splice(i, 1)
  },
  resetSelected(state) {
    state.selected = []
  },
  updateUser(state, value) {
    if (typeof value !== 'object' || value === null) return
    for (const key of Object.keys(value)) state.user[key] = value[key]
  },
  updateRequest(state, req) {
    state.req = req
  },
  updateClipboard(state, { key, items }) {
    state.clipboard.key = key
    state.clipboard.items = items
  },
  setSchedule(state, text) {
    state.schedule = text
  },
  setProgress(state, percent) {
    state.progress = percent
  },
}

// Each mutation is an action of the same name, except `multiple`, whose name the state field
// already holds: it is reached as setMultiple or through commit('multiple', flag).
const actions = {}
for (const [name, fn] of Object.entries(mutations)) {
  actions[name === 'multiple' ? 'setMultiple' : name] = function (arg) {
    fn(this.$state, arg)
  }
}
actions.commit = function (name, arg) {
  mutations[name](this.$state, arg)
}

export const useStore = defineStore('main', {
  state: () => initialState(),
  getters: {
    selectedCount: (state) => state.selected.length,
  },
  actions,
})
