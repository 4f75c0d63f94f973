// Answers as axios's own adapter does where fetch is missing: not available.
export const isFetchAdapter = () => false

export const getFetch = () => false

export default false
