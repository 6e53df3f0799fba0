// The UI password: set, change and clear ("/api/password"). A signed-in browser from elsewhere, which the
// service lets do the same, gets the same panel: changing or clearing ends every session, its own too, so
// it then reloads into the sign-in form (or, after clearing, the note that a password is needed).
import { call } from '../api.js';
import { serviceText } from '../reasons.js';

export default {
  id: 'password',
  group: 'system',
  order: 20,
  title: 'sys.password',
  create({ me, t, el }) {
    let isSet = Boolean(me.loginRequired);
    const state = el('p', { id: 'pw-state' });
    const fresh = el('input', { id: 'pw-new', type: 'password', autocomplete: 'new-password' });
    const repeat = el('input', { id: 'pw-repeat', type: 'password', autocomplete: 'new-password' });
    const save = el('button', { type: 'submit', id: 'pw-save' });
    const message = el('p', { id: 'pw-result', role: 'status' });
    const error = el('p', { id: 'pw-error', class: 'error', role: 'alert' });
    const clear = el('button', { type: 'button', id: 'pw-clear', text: t('sys.pwClear') });
    const confirmClear = el('button', { type: 'button', id: 'pw-clear-confirm', text: t('sys.pwClearConfirm') });
    const cancelClear = el('button', { type: 'button', id: 'pw-clear-cancel', class: 'secondary', text: t('sys.cancel') });
    const warning = el('div', { id: 'pw-clear-warning', class: 'confirm', role: 'alertdialog', 'aria-labelledby': 'pw-clear-text', hidden: '' },
      el('p', { id: 'pw-clear-text', text: me.local ? t('sys.pwClearWarning') : t('sys.pwClearWarningRemote') }), confirmClear, cancelClear);
    const refresh = () => {
      state.textContent = isSet ? t('sys.pwIsSet') : t('sys.pwNotSet');
      save.textContent = isSet ? t('sys.pwChange') : t('sys.pwSet');
      clear.hidden = !isSet;
    };
    refresh();

    const post = async (password, done) => {
      error.textContent = '';
      message.textContent = '';
      try {
        const reply = await call('/api/password', { method: 'POST', body: { password } });
        if (reply.status !== 200) {
          error.textContent = t('sys.failed', { error: serviceText(reply.data && reply.data.error) || reply.status });
          return;
        }
        isSet = Boolean(reply.data.loginRequired);
        refresh();
        message.textContent = done;
        // Every session is gone, this browser's too when it is not the machine itself.
        if (!me.local) location.reload();
      } catch (e) {
        error.textContent = t('sys.failed', { error: e.message });
      }
    };

    const form = el('form', { id: 'pw-form', class: 'card' },
      el('label', { for: 'pw-new', text: t('sys.pwNew') }), fresh,
      el('label', { for: 'pw-repeat', text: t('sys.pwRepeat') }), repeat, save);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (!fresh.value) {
        // An empty password would clear it: that is the separate, confirmed button.
        error.textContent = t('sys.pwEmpty');
        return;
      }
      if (fresh.value !== repeat.value) {
        error.textContent = t('sys.pwMismatch');
        return;
      }
      const wasSet = isSet;
      await post(fresh.value, wasSet ? t('sys.pwChanged') : t('sys.pwWasSet'));
      fresh.value = '';
      repeat.value = '';
    });
    clear.addEventListener('click', () => {
      warning.hidden = false;
      cancelClear.focus();
    });
    cancelClear.addEventListener('click', () => {
      warning.hidden = true;
      clear.focus();
    });
    confirmClear.addEventListener('click', async () => {
      warning.hidden = true;
      await post('', t('sys.pwCleared'));
    });
    return {
      element: el('div', { class: 'system-panel' }, state, form, el('div', {}, clear, warning), message, error,
        el('p', { class: 'hint', text: t('sys.pwHint') })),
    };
  },
};
