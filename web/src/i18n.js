// Every text the page shows, in the seven languages the service offers. The texts live beside the part
// of the page that shows them, one file per area under texts/ (key -> {de, en, es, fr, it, nl, pt});
// the build refuses a key that lacks a language. A language the settings name that is not one of these
// counts as German, the shipped default (language.js).
import { chooseLanguage, currentLanguage } from './language.js';

export { LANGUAGES, DEFAULT_LANGUAGE, currentLanguage } from './language.js';

const areas = import.meta.glob('./texts/*.js', { eager: true, import: 'default' });
const table = Object.assign({}, ...Object.values(areas));

export function setLanguage(lang) {
  document.documentElement.lang = chooseLanguage(lang);
}

// The text of key in the page's language, with {name} placeholders filled from vars. An unknown key is
// shown as itself, so a slip is visible rather than blank.
export function t(key, vars = {}) {
  const entry = table[key];
  const text = entry ? entry[currentLanguage()] : key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}
