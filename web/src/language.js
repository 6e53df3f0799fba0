// The page's language: one of the seven the service offers, German (the shipped default) for any other
// name. Kept apart from the texts (i18n.js), so that what needs only the language, such as the number
// reader, loads without them.
export const LANGUAGES = ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt'];
export const DEFAULT_LANGUAGE = 'de';

let language = DEFAULT_LANGUAGE;

// Takes lang as the page's language (or the default, for a name that is none of the seven); returns it.
export function chooseLanguage(lang) {
  language = LANGUAGES.includes(lang) ? lang : DEFAULT_LANGUAGE;
  return language;
}

export const currentLanguage = () => language;
