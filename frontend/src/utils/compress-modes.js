// What the folder job does with a photo before it sends it: the setting compress.mode.
export const COMPRESS_MODES = Object.freeze([
  { value: 'replace', label: '压缩后覆盖原图' },
  { value: 'copy', label: '压缩副本上传，保留原图' },
  { value: 'off', label: '不压缩，原图上传' },
])

// The mode a saved value means, read as the uploader reads it: a table never saved (or an
// empty value) means "replace", case does not matter, and a value that names no mode leaves
// the photos alone ("off").
export function compressModeOf(saved) {
  if (saved === undefined || saved === null || saved === '') return 'replace'
  const text = String(saved).toLowerCase()
  return COMPRESS_MODES.some((m) => m.value === text) ? text : 'off'
}

// Whether the user has chosen a mode: until one is saved, the default decides for them.
export const compressModeChosen = (saved) => saved !== undefined && saved !== null && saved !== ''

export const compressModeLabel = (mode) => COMPRESS_MODES.find((m) => m.value === mode)?.label ?? mode
