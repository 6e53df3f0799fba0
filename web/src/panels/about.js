// About: the installation's serial and version ("/api/status"), the update check and, once confirmed, the
// update's installation (the service looks again, downloads, verifies and starts the installer).
import { call } from '../api.js';

export default {
  id: 'about',
  group: 'system',
  order: 40,
  title: 'sys.about',
  create({ t, el }) {
    const serial = el('dd', { id: 'about-serial', text: '—' });
    const version = el('dd', { id: 'about-version', text: '—' });
    const check = el('button', { type: 'button', id: 'about-check', text: t('sys.updateCheck') });
    const checked = el('p', { id: 'about-check-result', role: 'status' });
    const install = el('button', { type: 'button', id: 'about-install', text: t('sys.updateInstall') });
    const confirm = el('button', { type: 'button', id: 'about-install-confirm', text: t('sys.updateInstallNow') });
    const cancel = el('button', { type: 'button', id: 'about-install-cancel', class: 'secondary', text: t('sys.cancel') });
    const question = el('div', { id: 'about-install-question', class: 'confirm', role: 'alertdialog', 'aria-labelledby': 'about-install-text', hidden: '' },
      el('p', { id: 'about-install-text', text: t('sys.updateConfirm') }), confirm, cancel);
    const installed = el('p', { id: 'about-install-result', role: 'alert' });

    const status = async () => {
      try {
        const reply = await call('/api/status');
        if (reply.status === 200 && reply.data) {
          serial.textContent = reply.data.serial || t('sys.noSerial');
          version.textContent = reply.data.version || '—';
        }
      } catch {
        // shown again on the next visit
      }
    };
    const busy = (node, on) => {
      node.disabled = on;
      node.setAttribute('aria-busy', String(on));
    };
    check.addEventListener('click', async () => {
      busy(check, true);
      checked.textContent = t('sys.updateChecking');
      try {
        const { data } = await call('/api/update/check');
        if (data.error) checked.textContent = t('sys.updateCheckFailed', { error: data.error });
        else if (data.available) checked.textContent = t('sys.updateAvailable', { latest: data.latest, current: data.current });
        else checked.textContent = t('sys.updateNone', { current: data.current });
        checked.className = data.error ? 'error' : '';
      } catch (e) {
        checked.textContent = t('sys.updateCheckFailed', { error: e.message });
        checked.className = 'error';
      }
      busy(check, false);
    });
    install.addEventListener('click', () => {
      question.hidden = false;
      cancel.focus();
    });
    cancel.addEventListener('click', () => {
      question.hidden = true;
      install.focus();
    });
    confirm.addEventListener('click', async () => {
      question.hidden = true;
      busy(install, true);
      installed.className = '';
      installed.textContent = t('sys.updateInstalling');
      try {
        const reply = await call('/api/update/run', { method: 'POST' });
        const ok = reply.status === 200 && reply.data && reply.data.ok;
        installed.textContent = ok ? t('sys.updateStarted')
          : t('sys.updateFailed', { error: (reply.data && reply.data.error) || reply.status });
        installed.className = ok ? '' : 'error';
      } catch (e) {
        installed.textContent = t('sys.updateFailed', { error: e.message });
        installed.className = 'error';
      }
      busy(install, false);
      install.focus();
    });
    status();
    return {
      element: el('div', { class: 'system-panel' },
        el('dl', { class: 'readouts card' }, el('dt', { text: t('sys.serial') }), serial, el('dt', { text: t('sys.version') }), version),
        el('div', { class: 'card' }, check, checked, install, question, installed)),
      onShow: status,
    };
  },
};
