import { createRouter, createWebHistory } from 'vue-router'
import UploadView from '../views/UploadView.vue'
import URLUPView from '../views/URLUPView.vue'
import SettingView from '../views/SettingView.vue'

export const routes = [
  { path: '/', name: 'home', component: UploadView },
  { path: '/urlup', name: 'urlup', component: URLUPView },
  // Loaded when first opened: the window's first paint does not wait for it.
  { path: '/history', name: 'history', component: () => import('../views/HistoryView.vue') },
  { path: '/setting', name: 'setting', component: SettingView },
]

export function createAppRouter(history = createWebHistory('/')) {
  return createRouter({
    history,
    routes,
    // A link to one part of a view (the upload view's to the compression settings) scrolls to it.
    scrollBehavior(to) {
      if (to.hash) return { el: to.hash, top: 12 }
    },
  })
}
