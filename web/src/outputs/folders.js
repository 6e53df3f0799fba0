// The folder chooser: the service's machine's folders through "/api/browse/dir" (folders only, never
// files). The operator may also type a path; the service refuses relative and network paths with a reason
// code, worded here. Resolves with the chosen folder, or null when cancelled.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { systemReason } from '../reasons.js';

// Why "/api/browse/dir" did not list a folder, in the page's language (its own words for a reason this
// page does not know).
export function folderRefusalText(reply) {
  const data = reply.data || {};
  switch (data.code) {
    case 'relative': return t('folders.refused.relative');
    case 'not_local': return t('folders.refused.not_local');
    case 'not_found': return t('folders.refused.not_found');
    default: break;
  }
  if (data.error_code || data.error) return systemReason(data.error_code, data.error);
  return `HTTP ${reply.status}`;
}

export function chooseFolder(start = '') {
  return new Promise((resolve) => {
    const pathInput = el('input', { type: 'text', id: 'folder-path', value: start, autocomplete: 'off' });
    const go = el('button', { type: 'submit', id: 'folder-go', text: t('folders.open') });
    const up = el('button', { type: 'button', id: 'folder-up', class: 'secondary', text: t('folders.up') });
    const list = el('ul', { class: 'folder-list', id: 'folder-list' });
    const error = el('p', { class: 'error', id: 'folder-error', role: 'alert' });
    const choose = el('button', { type: 'button', id: 'folder-choose', text: t('folders.choose') });
    const cancel = el('button', { type: 'button', id: 'folder-cancel', class: 'secondary', text: t('folders.cancel') });
    const form = el('form', { class: 'folder-go' }, el('label', { for: 'folder-path', text: t('folders.path') }), pathInput, go);
    const dialog = el('dialog', { class: 'folder-dialog', id: 'folder-dialog', 'aria-labelledby': 'folder-title' },
      el('h2', { id: 'folder-title', text: t('folders.title') }), form, up, list, error,
      el('div', { class: 'actions' }, choose, cancel));
    let current = '';
    let parent = '';

    const finish = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    const open = async (path, keepError = false) => {
      if (!keepError) error.textContent = '';
      let reply;
      try {
        reply = await call(`/api/browse/dir?path=${encodeURIComponent(path)}`);
      } catch {
        error.textContent = t('folders.unreachable');
        return false;
      }
      const data = reply.data || {};
      if (reply.status !== 200 || data.error) {
        error.textContent = folderRefusalText(reply);
        return false;
      }
      current = data.current || '';
      parent = data.parent || '';
      pathInput.value = current;
      up.disabled = !current;
      choose.disabled = !current;
      list.replaceChildren(...(data.dirs || []).map((name) => {
        const b = el('button', { type: 'button', class: 'folder-item', text: name });
        // The drive list names whole roots; a folder's list names its sub-folders.
        b.addEventListener('click', () => open(current ? current + name : name));
        return el('li', {}, b);
      }));
      if (!(data.dirs || []).length) list.append(el('li', { class: 'muted', text: t('folders.none') }));
      return true;
    };
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      open(pathInput.value.trim());
    });
    up.addEventListener('click', () => open(parent));
    choose.addEventListener('click', () => finish(current));
    cancel.addEventListener('click', () => finish(null));
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      finish(null);
    });
    document.body.append(dialog);
    dialog.showModal();
    // A start that cannot be listed (not there yet) shows why, above the machine's drives.
    open(start).then((ok) => { if (!ok && start) open('', true); });
  });
}
