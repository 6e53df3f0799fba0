// The reasons the service gives beside its own words: system error codes worded in the page's language,
// and a reason the page does not know shown in the service's words beside a sentence that says what they
// are. Shared by every panel that shows a failure of a file, a folder or a disk.
import { t } from './i18n.js';

// The codes of the service's system errors (each key spelt out, so that the build checks it).
const SYSTEM = {
  not_found: () => t('errno.not_found'),
  permission: () => t('errno.permission'),
  read_only: () => t('errno.read_only'),
  no_space: () => t('errno.no_space'),
  not_a_folder: () => t('errno.not_a_folder'),
  is_a_folder: () => t('errno.is_a_folder'),
  exists: () => t('errno.exists'),
  link_loop: () => t('errno.link_loop'),
  io: () => t('errno.io'),
  name_too_long: () => t('errno.name_too_long'),
  too_many_files: () => t('errno.too_many_files'),
  busy: () => t('errno.busy'),
  cannot_open: () => t('errno.cannot_open'),
  unusable_at_start: () => t('errno.unusable_at_start'),
};

// A system error in the page's language; the system's own words when the code is none this page knows.
export function systemReason(code, words = '') {
  return code && Object.hasOwn(SYSTEM, code) ? SYSTEM[code]() : String(words || '');
}

// Whether the page words this system error code itself.
export const knowsSystemReason = (code) => Boolean(code) && Object.hasOwn(SYSTEM, code);

// The fixed words of the service's REST answers that the page shows, worded in its language (each key spelt
// out, so that the build checks it); other words as they are.
const SERVICE_TEXTS = {
  'could not persist password': () => t('rest.passwordNotStored'),
  'request body too large': () => t('rest.bodyTooLarge'),
  'request body incomplete': () => t('rest.bodyIncomplete'),
  'invalid JSON body': () => t('rest.invalidJson'),
  'login required': () => t('rest.loginRequired'),
  'cross-site request refused': () => t('rest.crossSite'),
  'could not create session': () => t('rest.noSession'),
  'wrong password': () => t('app.wrongPassword'),
  'password required (empty string clears it)': () => t('rest.passwordRequired'),
};
export function serviceText(words) {
  const text = String(words ?? '');
  return Object.hasOwn(SERVICE_TEXTS, text) ? SERVICE_TEXTS[text]() : text;
}
