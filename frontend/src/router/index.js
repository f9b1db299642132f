import { createRouter, createWebHistory } from 'vue-router'
import { useStore } from '@/store'
import { loggedIn } from '@/utils/auth'
import Login from '@/views/Login.vue'
import Layout from '@/views/Layout.vue'
import Files from '@/views/Files.vue'
import Settings from '@/views/Settings.vue'
import ProfileSettings from '@/views/settings/Profile.vue'
import GlobalSettings from '@/views/settings/Global.vue'
import UserList from '@/views/settings/Users.vue'
import UserEditor from '@/views/settings/User.vue'
import Forbidden from '@/views/errors/Forbidden.vue'
import NotFound from '@/views/errors/NotFound.vue'
import InternalError from '@/views/errors/InternalError.vue'

export const routes = [
  {
    path: '/login',
    name: 'Login',
    component: Login,
    // Someone whose cookie still holds a good token goes straight to the files.
    beforeEnter: async () => {
      try {
        await loggedIn()
        return '/files'
      } catch {
        document.title = 'Login'
        return true
      }
    },
  },
  {
    path: '/',
    component: Layout,
    meta: { requiresAuth: true },
    children: [
      { path: '', redirect: '/files/' },
      // Without a trailing slash, "/files" is not yet the root folder.
      { path: 'files', strict: true, redirect: '/files/' },
      { path: 'files/:path(.*)*', name: 'Files', component: Files },
      {
        path: 'settings',
        name: 'Settings',
        component: Settings,
        redirect: '/settings/profile',
        meta: { disableNoAuth: true },
        children: [
          { path: 'profile', name: 'Profile Settings', component: ProfileSettings },
          { path: 'global', name: 'Global Settings', component: GlobalSettings, meta: { requiresAdmin: true } },
          { path: 'users', name: 'Users', component: UserList, meta: { requiresAdmin: true } },
          { path: 'users/:id(.*)', name: 'User', component: UserEditor, meta: { requiresAdmin: true } },
        ],
      },
      { path: '403', name: 'Forbidden', component: Forbidden },
      { path: '404', name: 'Not Found', component: NotFound },
      { path: '500', name: 'Internal Server Error', component: InternalError },
      { path: ':pathMatch(.*)*', redirect: '/files/' },
    ],
  },
]

// The guard's decision, given how renewal went; separate so the rules read in one place.
export function guardDecision(to, { renewed, user, noAuth }) {
  if (!renewed) return { path: '/login', query: { redirect: to.fullPath } }
  if (to.matched.some((r) => r.meta.requiresAdmin) && !user.admin) return '/403'
  if (to.matched.some((r) => r.meta.disableNoAuth) && noAuth) return '/403'
  return true
}

export function createAppRouter(baseURL) {
  const r = createRouter({ history: createWebHistory(baseURL + '/'), routes })
  r.beforeEach(async (to) => {
    document.title = typeof to.name === 'string' ? to.name : 'Veldrun'
    if (!to.matched.some((rec) => rec.meta.requiresAuth)) return true
    // Every guarded navigation renews the session token and its cookie.
    let renewed = true
    try {
      await loggedIn()
    } catch {
      renewed = false
    }
    const store = useStore()
    return guardDecision(to, { renewed, user: store.user, noAuth: store.noAuth })
  })
  return r
}

export let router = null

export function installRouter(baseURL) {
  router = createAppRouter(baseURL)
  return router
}
