// The recorder: its switch and folder, and what it is doing. The service replaces both values with each
// message (without a folder it falls back to its default, without the switch it stops), so both always
// go out together. Its state is not pushed: the panel asks for the device list every 2 s while shown.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { field, put, poller } from '../outputs/ui.js';
import { chooseFolder } from '../outputs/folders.js';

// A row of the status list that shows only while it has something to say.
function optionalRow(id, label) {
  const dd = el('dd', { id, hidden: true });
  const dt = el('dt', { text: label, hidden: true });
  return {
    nodes: [dt, dd],
    show(text) {
      dt.hidden = dd.hidden = !text;
      put(dd, text || '');
    },
  };
}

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
  const failure = optionalRow('rec-failure', t('rec.failure'));
  const next = optionalRow('rec-next_path', t('rec.next'));
  const lost = optionalRow('rec-lost', t('rec.lost'));
  const form = el('form', { class: 'card', id: 'rec-form', 'aria-labelledby': 'rec-heading' },
    el('h3', { id: 'rec-heading', text: t('rec.settings') }), on.row, path.row,
    el('p', { class: 'note', text: t('rec.path.note') }), error, el('div', { class: 'actions' }, save));
  const status = el('section', { class: 'card', 'aria-labelledby': 'rec-status-heading' },
    el('h3', { id: 'rec-status-heading', text: t('rec.status') }),
    el('dl', { class: 'facts' },
      el('dt', { text: t('rec.writing') }), s.writing, ...failure.nodes,
      el('dt', { text: t('rec.file') }), s.current_file,
      el('dt', { text: t('rec.resolved') }), s.resolved_path, ...next.nodes,
      el('dt', { text: t('rec.default') }), s.default_path, ...lost.nodes));
  let stored = { enabled: false, path: '' };
  let dirty = false;
  let asked = null;   // what this tab sent last, until the service answers

  // A typed folder is asked about first, so a relative or network path shows the service's refusal
  // instead of reaching the recorder. A folder that is not there yet (404) goes on: the recorder makes
  // it, and the service judges whether it could record there (a file, a read-only disk) when the
  // message arrives, and answers the sender either way.
  async function apply(enabled) {
    const folder = path.input.value.trim();
    error.textContent = '';
    if (folder && folder !== stored.path) {
      try {
        const reply = await call(`/api/browse/dir?path=${encodeURIComponent(folder)}`);
        if (reply.status !== 200 && reply.status !== 404) {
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
    asked = { enabled, path: folder };
    ctx.send({ type: 'vantorel.fileWriter.set', enabled, path: folder });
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

  // The service's answer to this tab's choice: a refused folder keeps what was typed, with the reason.
  function answered(result) {
    if (!asked || result.path !== asked.path) return;
    asked = null;
    if (result.ok) {
      dirty = false;
      error.textContent = '';
    } else {
      error.textContent = `${t('rec.refused')}: ${result.error || ''}`;
      on.input.checked = stored.enabled;
    }
  }

  function show(w) {
    stored = { enabled: Boolean(w.enabled), path: w.path || '', resolved: w.resolved_path || '' };
    on.input.checked = stored.enabled;
    if (!dirty && document.activeElement !== path.input) path.input.value = stored.path;
    path.input.placeholder = w.default_path || '';
    const writing = Boolean(w.is_writing);
    // A recorder that is on but cannot write says why; "waiting" is only for one that has no audio.
    const failed = stored.enabled && !writing && Boolean(w.failure);
    s.writing.dataset.writing = String(writing);
    s.writing.dataset.failed = String(failed);
    put(s.writing, writing ? t('rec.writing.yes') : !stored.enabled ? t('rec.writing.no')
      : failed ? t('rec.writing.failed') : t('rec.writing.waiting'));
    failure.show(failed ? w.failure : '');
    put(s.current_file, w.current_file || '—');
    // The open file stays in the folder it was started in: a new folder counts from the next file on.
    const inUse = writing && w.writing_path ? w.writing_path : w.resolved_path;
    put(s.resolved_path, inUse || '—');
    next.show(writing && w.writing_path && w.writing_path !== w.resolved_path ? w.resolved_path : '');
    put(s.default_path, w.default_path || '—');
    const lostSeconds = Number(w.lost_audio_s) || 0;
    lost.show(lostSeconds > 0 ? `${lostSeconds.toFixed(2)} s` : '');
  }

  return {
    element: el('div', { class: 'outputs two' }, form, status),
    onMessage(message) {
      if (message.type === 'vantorel.devices.list' && message.file_writer) show(message.file_writer);
      else if (message.type === 'vantorel.fileWriter.result') answered(message);
    },
    onReady() {
      asked = null;
      if (poll.running) poll.start();
    },
    onShow: () => poll.start(),
    onHide: () => poll.stop(),
  };
}

export default { id: 'recorder', group: 'outputs', order: 2, title: 'panel.recorder', create };
