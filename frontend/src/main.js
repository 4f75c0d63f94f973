import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { API_CLIENT, createApiClient } from './api/client.js'
import { useBaseStore } from './stores/base.js'
import { installFolderDrop } from './utils/folder-drop.js'
import { installImageDrop } from './utils/image-drop.js'
import { applyDeferredStylesheet } from './utils/deferred-stylesheet.js'

const app = createApp(App)
const pinia = createPinia()
const router = createAppRouter()
app.use(pinia)
app.use(router)
app.provide(API_CLIENT, createApiClient())
installFolderDrop({ router, store: useBaseStore(pinia) })
installImageDrop({ router, store: useBaseStore(pinia) })
// The frame in index.html shows until the stylesheet applies; no view is drawn without it.
applyDeferredStylesheet().then(() => app.mount('#app'))
