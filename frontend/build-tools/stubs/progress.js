import { defineComponent } from 'vue'
import { unusedPart } from './unused-part.js'

export const progressProps = {}

export const ElProgress = defineComponent({
  name: 'ElProgress',
  setup() {
    unusedPart('el-progress (the el-notification option "progress")')
  },
})

export default ElProgress
