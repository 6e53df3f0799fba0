// Settings for every browser of the service ("/api/config"): language, colour mode and theme. A new
// language rebuilds this page (its texts are laid out once); other tabs take the settings when they load.
import { LANGUAGES, currentLanguage } from '../i18n.js';
import { MODES, THEMES, applyUi, saveUi } from '../uiConfig.js';
import { serviceText } from '../reasons.js';

// Each language by its own name, so it can be found whatever the page's language.
const NATIVE = { de: 'Deutsch', en: 'English', es: 'Español', fr: 'Français', it: 'Italiano', nl: 'Nederlands', pt: 'Português' };

export default {
  id: 'settings',
  group: 'system',
  order: 30,
  title: 'sys.settings',
  create({ t, el }) {
    const root = document.documentElement;
    const select = (id, values, name) => {
      const node = el('select', { id });
      node.append(...values.map((v) => el('option', { value: v, text: name(v) })));
      return node;
    };
    const lang = select('set-lang', LANGUAGES, (v) => NATIVE[v]);
    const mode = select('set-mode', MODES, (v) => t(`sys.mode.${v}`));
    const theme = select('set-theme', THEMES, (v) => v.charAt(0).toUpperCase() + v.slice(1));
    const status = el('p', { id: 'set-result', role: 'status' });
    const error = el('p', { id: 'set-error', class: 'error', role: 'alert' });
    const shown = () => {
      lang.value = currentLanguage();
      mode.value = root.dataset.mode;
      theme.value = root.dataset.theme;
    };
    shown();
    const store = async (key, node, after) => {
      status.textContent = '';
      error.textContent = '';
      try {
        const outcome = await saveUi(key, node.value);
        after(outcome === 'kept' ? t('sys.savedUnstored') : t('sys.saved'));
      } catch (e) {
        // The settings this panel names by its labels.
        const labels = { 'ui.lang': t('sys.language'), 'ui.mode': t('sys.mode'), 'ui.theme': t('sys.theme') };
        error.textContent = e.code === 'not_stored'
          ? t('sys.notStored', { items: e.refused.map((k) => labels[k] || k).join(', ') })
          : t('sys.failed', { error: serviceText(e.message) });
        shown();
      }
    };
    lang.addEventListener('change', () => store('ui.lang', lang, () => location.reload()));
    mode.addEventListener('change', () => store('ui.mode', mode, (said) => {
      applyUi({ 'ui.lang': currentLanguage(), 'ui.mode': mode.value, 'ui.theme': root.dataset.theme });
      status.textContent = said;
    }));
    theme.addEventListener('change', () => store('ui.theme', theme, (said) => { status.textContent = said; }));
    const field = (node, label) => el('div', { class: 'field' }, el('label', { for: node.id, text: label }), node);
    return {
      element: el('div', { class: 'system-panel' },
        el('div', { class: 'card' }, field(lang, t('sys.language')), field(mode, t('sys.mode')), field(theme, t('sys.theme')),
          el('p', { class: 'hint', text: t('sys.settingsHint') })),
        el('p', { class: 'hint', id: 'set-layout', text: t('sys.layoutHint') }), status, error),
      onShow: shown,
    };
  },
};
