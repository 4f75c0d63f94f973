// The page sets its locale for the whole tree (App.vue), so the kit's English fallback is
// never read; the same Chinese texts stand in for it.
export { default } from 'element-plus/es/locale/lang/zh-cn.mjs'
