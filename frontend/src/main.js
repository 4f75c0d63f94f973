import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import 'element-plus/dist/index.css'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { API_CLIENT, createApiClient } from './api/client.js'

const app = createApp(App)
app.use(createPinia())
app.use(createAppRouter())
app.use(ElementPlus)
app.provide(API_CLIENT, createApiClient())
app.mount('#app')
