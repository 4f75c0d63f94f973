import { createRouter, createWebHistory } from 'vue-router'
import UploadView from '../views/UploadView.vue'

// The window opens on the upload view; the others are chunks of their own, loaded when first
// opened, so that the first paint waits for none of them (the history view's date picker
// alone is a fifth of the script). Their paths are listed in page-routes.json too, which the
// window and the API server read to answer them with the page.
export const routes = [
  { path: '/', name: 'home', component: UploadView },
  { path: '/urlup', name: 'urlup', component: () => import('../views/URLUPView.vue') },
  { path: '/history', name: 'history', component: () => import('../views/HistoryView.vue') },
  { path: '/setting', name: 'setting', component: () => import('../views/SettingView.vue') },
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
