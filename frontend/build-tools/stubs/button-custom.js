import { computed } from 'vue'
import { unusedPart } from './unused-part.js'

export function darken() {
  unusedPart('The el-button prop "color"')
}

export function useButtonCustomStyle(props) {
  return computed(() => {
    if (props.color) unusedPart('The el-button prop "color"')
    return {}
  })
}
