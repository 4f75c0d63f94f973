import { t } from '../i18n/index.js'

// What the folder job does with a photo before it sends it: the setting compress.mode. Each
// label is read from the catalogue when shown, so it follows a change of language.
export const COMPRESS_MODES = Object.freeze([
  { value: 'replace', get label() { return t('compress.replace') } },
  { value: 'copy', get label() { return t('compress.copy') } },
  { value: 'off', get label() { return t('compress.off') } },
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
