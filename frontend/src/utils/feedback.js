import { ElMessage, ElNotification } from 'element-plus'
// Services are called from script, not templates, so their stylesheets are imported here.
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/notification/style/css'

// Toast: top centre, 3 s, no close button.
export function toast(type, message) {
  ElMessage({ type, message, duration: 3000, showClose: false })
}

// Notification: top right, 4.5 s, with close button, titles "成功" / "错误".
export function notifySuccess(message) {
  ElNotification({ type: 'success', title: '成功', message, duration: 4500, showClose: true })
}

export function notifyError(message) {
  ElNotification({ type: 'error', title: '错误', message, duration: 4500, showClose: true })
}
