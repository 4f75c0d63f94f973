import { t } from '../i18n/index.js'

// The link formats the task details and the quick upload offer. The back end writes the links
// in each of them, one row's (/api/task/images), a whole task's (/api/task/export) and a quick
// upload's (/api/upload), so that a copied row and a copied task always agree.

export const LINK_FORMATS = Object.freeze([
  { value: 'url', label: 'URL' },
  { value: 'markdown', label: 'Markdown' },
  { value: 'html', label: 'HTML' },
  { value: 'bbcode', label: 'BBCode' },
  { value: 'custom', get label() { return t('common.customFormat') } },
])

// Shown while the user has never saved a template of their own; the back end fills custom
// links with the same one until then.
export const DEFAULT_TEMPLATE = '![$name]($url)'
