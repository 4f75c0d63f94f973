import { ElMessage, ElNotification } from 'element-plus'
// Services are called from script, not templates, so their stylesheets are imported here.
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/notification/style/css'
import { t } from '../i18n/index.js'

// Toast: top centre, 3 s, no close button.
export function toast(type, message) {
  ElMessage({ type, message, duration: 3000, showClose: false })
}

// Notification: top right, 4.5 s, with close button, titled "success" / "error" in the language shown.
export function notifySuccess(message) {
  ElNotification({ type: 'success', title: t('common.success'), message, duration: 4500, showClose: true })
}

export function notifyError(message) {
  ElNotification({ type: 'error', title: t('common.error'), message, duration: 4500, showClose: true })
}
