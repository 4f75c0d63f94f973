import { defineComponent } from 'vue'
import { unusedPart } from './unused-part.js'

export default defineComponent({
  name: 'ElTableFilterPanel',
  setup() {
    unusedPart('Column filters of el-table (the el-table-column prop "filters")')
  },
})
