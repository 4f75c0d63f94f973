import { unusedPart } from './unused-part.js'

export default class Schema {
  constructor() {
    unusedPart('Validation by el-form-item rules')
  }
}
