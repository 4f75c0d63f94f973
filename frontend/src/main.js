import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { API_CLIENT, createApiClient } from './api/client.js'
import { i18n, startLanguage } from './i18n/index.js'
import { useBaseStore } from './stores/base.js'
import { installFolderDrop } from './utils/folder-drop.js'
import { installImageDrop } from './utils/image-drop.js'
import { applyDeferredStylesheet } from './utils/deferred-stylesheet.js'

const app = createApp(App)
const pinia = createPinia()
const router = createAppRouter()
const api = createApiClient()
app.use(pinia)
app.use(router)
app.use(i18n)
app.provide(API_CLIENT, api)
installFolderDrop({ router, store: useBaseStore(pinia) })
installImageDrop({ router, store: useBaseStore(pinia) })
// The frame in index.html shows until the stylesheet applies and the catalogue of the language
// to start in has come; no view is drawn without them.
const language = startLanguage(api).catch((err) => console.error('no catalogue', err))
Promise.all([applyDeferredStylesheet(), language]).then(() => app.mount('#app'))
