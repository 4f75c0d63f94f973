import { defineComponent } from 'vue'
import { unusedPart } from './unused-part.js'

export const badgeProps = {}

export const ElBadge = defineComponent({
  name: 'ElBadge',
  setup() {
    unusedPart('el-badge (the el-message option "grouping")')
  },
})

export default ElBadge
