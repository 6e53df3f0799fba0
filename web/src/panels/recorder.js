// The recorder: its switch and folder, and what it is doing. The service replaces both values with each
// message (without a folder it falls back to its default, without the switch it stops), so both always
// go out together. Its state is not pushed: the panel asks for the device list every 2 s while shown.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { field, put, poller, dl } from '../outputs/ui.js';
import { chooseFolder } from '../outputs/folders.js';

function create(ctx) {
  const poll = poller(ctx.trySend, () => ({ type: 'vantorel.devices.list.request' }), 2000);
  const on = field('rec-on', t('rec.on'), 'checkbox', { role: 'switch' });
  const path = field('rec-path', t('rec.path'), 'text', { autocomplete: 'off', spellcheck: 'false' });
  const browse = el('button', { type: 'button', id: 'rec-browse', class: 'control secondary', text: t('rec.browse') });
  const save = el('button', { type: 'submit', id: 'rec-save', class: 'control', text: t('rec.save') });
  const error = el('p', { class: 'error', id: 'rec-error', role: 'alert' });
  path.row.append(browse);
  const s = {};
  for (const k of ['writing', 'current_file', 'resolved_path', 'default_path']) s[k] = el('dd', { id: `rec-${k}` });
  const form = el('form', { class: 'card', id: 'rec-form', 'aria-labelledby': 'rec-heading' },
    el('h3', { id: 'rec-heading', text: t('rec.settings') }), on.row, path.row,
    el('p', { class: 'note', text: t('rec.path.note') }), error, el('div', { class: 'actions' }, save));
  const status = el('section', { class: 'card', 'aria-labelledby': 'rec-status-heading' },
    el('h3', { id: 'rec-status-heading', text: t('rec.status') }),
    dl([[t('rec.writing'), s.writing], [t('rec.file'), s.current_file], [t('rec.resolved'), s.resolved_path],
      [t('rec.default'), s.default_path]]));
  let stored = { enabled: false, path: '' };
  let dirty = false;

  // A typed folder is asked about first, so a relative or network path shows the service's refusal
  // instead of reaching the recorder; a folder that does not exist yet is fine (the recorder makes it).
  async function apply(enabled) {
    const folder = path.input.value.trim();
    error.textContent = '';
    if (folder && folder !== stored.path) {
      try {
        const reply = await call(`/api/browse/dir?path=${encodeURIComponent(folder)}`);
        if (reply.status !== 200) {
          error.textContent = (reply.data && reply.data.error) || `HTTP ${reply.status}`;
          on.input.checked = stored.enabled;
          return;
        }
      } catch {
        error.textContent = t('folders.unreachable');
        on.input.checked = stored.enabled;
        return;
      }
    }
    ctx.send({ type: 'vantorel.fileWriter.set', enabled, path: folder });
    dirty = false;
    ctx.trySend({ type: 'vantorel.devices.list.request' });
  }
  on.input.addEventListener('change', () => apply(on.input.checked));
  path.input.addEventListener('input', () => { dirty = true; });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    apply(stored.enabled);
  });
  browse.addEventListener('click', async () => {
    const folder = await chooseFolder(path.input.value.trim() || stored.resolved || '');
    if (folder !== null) {
      path.input.value = folder;
      dirty = true;
      save.focus();
    } else browse.focus();
  });

  function show(w) {
    stored = { enabled: Boolean(w.enabled), path: w.path || '', resolved: w.resolved_path || '' };
    on.input.checked = stored.enabled;
    if (!dirty && document.activeElement !== path.input) path.input.value = stored.path;
    path.input.placeholder = w.default_path || '';
    s.writing.dataset.writing = String(Boolean(w.is_writing));
    put(s.writing, w.is_writing ? t('rec.writing.yes') : stored.enabled ? t('rec.writing.waiting') : t('rec.writing.no'));
    put(s.current_file, w.current_file || '—');
    put(s.resolved_path, w.resolved_path || '—');
    put(s.default_path, w.default_path || '—');
  }

  return {
    element: el('div', { class: 'outputs two' }, form, status),
    onMessage(message) {
      if (message.type === 'vantorel.devices.list' && message.file_writer) show(message.file_writer);
    },
    onReady() {
      if (poll.running) poll.start();
    },
    onShow: () => poll.start(),
    onHide: () => poll.stop(),
  };
}

export default { id: 'recorder', group: 'outputs', order: 2, title: 'panel.recorder', create };
