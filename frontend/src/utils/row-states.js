// An image or URL row's state, as the server stores and answers it.
export const PENDING = 0
export const FAILED = 1
export const UPLOADED = 2
export const DELETED_ON_HOST = 3
