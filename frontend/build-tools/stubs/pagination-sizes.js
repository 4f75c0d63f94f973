import { defineComponent } from 'vue'
import { unusedPart } from './unused-part.js'

export default defineComponent({
  name: 'ElPaginationSizes',
  setup() {
    unusedPart('The el-pagination layout part "sizes"')
  },
})
