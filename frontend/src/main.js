import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { API_CLIENT, createApiClient } from './api/client.js'

const app = createApp(App)
app.use(createPinia())
app.use(createAppRouter())
app.provide(API_CLIENT, createApiClient())
app.mount('#app')
