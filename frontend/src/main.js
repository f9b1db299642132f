import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { i18n } from './i18n'
import { installRouter } from './router'
import { useStore } from './store'
import './assets/main.css'

const app = createApp(App)
app.use(createPinia())
// The store reads the page's values now; the router needs the base URL from it.
const store = useStore()
app.use(i18n)
app.use(installRouter(store.baseURL))
app.mount('#app')
