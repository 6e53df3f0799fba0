// The recorder: its switch and folder, and what it is doing. The switch sends the switch alone and the save
// the folder alone, each with the value it had when the operator began changing it ("base": the switch as
// shown when it was clicked, the folder as the field held it when it was first typed into or chosen, not
// what a device list brought meanwhile): the service keeps what is not sent and refuses a change when
// another browser changed that setting meanwhile, so that this page never puts back a folder or a switch
// it happened to show. Its state is not pushed: the panel asks for
// the device list every 2 s while shown. Why it cannot record, and why a folder is refused, come as reason
// codes worded here.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { field, put, poller } from '../outputs/ui.js';
import { chooseFolder, folderRefusalText } from '../outputs/folders.js';
import { systemReason } from '../reasons.js';
import { writeFixed } from '../widgets/number.js';

// The recorder's reasons (each key spelt out, so that the build checks it).
const PROBLEMS = {
  cannot_create_folder: (a) => t('rec.problem.cannot_create_folder', a),
  cannot_open_folder: (a) => t('rec.problem.cannot_open_folder', a),
  folder_is_link: (a) => t('rec.problem.folder_is_link', a),
  cannot_create_file: (a) => t('rec.problem.cannot_create_file', a),
  file_exists: (a) => t('rec.problem.file_exists', a),
  cannot_write_header: (a) => t('rec.problem.cannot_write_header', a),
  write_error: (a) => t('rec.problem.write_error', a),
  no_free_name: (a) => t('rec.problem.no_free_name', a),
  writer_stopped: (a) => t('rec.problem.writer_stopped', a),
  relative_folder: (a) => t('rec.problem.relative_folder', a),
};

// Why the recorder cannot record (or refuses a folder), in the page's language: the path it concerns
// after it; a reason this page does not know in the service's words.
export function recorderProblemText(code, args, words) {
  if (!code || !Object.hasOwn(PROBLEMS, code)) return words ? t('rec.problem.other', { error: words }) : '';
  const a = args && typeof args === 'object' ? args : {};
  let text = PROBLEMS[code]({ name: a.name || '', system: systemReason(a.system, a.system_text), detail: a.detail || '' });
  if (a.path) text += ` (${a.path})`;
  return text;
}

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
  const status = el('section', { class: 'card live', id: 'rec-status', 'aria-labelledby': 'rec-status-heading' },
    el('h3', { id: 'rec-status-heading', text: t('rec.status') }),
    el('dl', { class: 'facts' },
      el('dt', { text: t('rec.writing') }), s.writing, ...failure.nodes,
      el('dt', { text: t('rec.file') }), s.current_file,
      el('dt', { text: t('rec.resolved') }), s.resolved_path, ...next.nodes,
      el('dt', { text: t('rec.default') }), s.default_path, ...lost.nodes));
  let stored = { enabled: false, path: '' };
  let dirty = false;
  // The folder the field shows from the service (a field with the focus is not written over), and the one it
  // showed when the operator began editing it (null: not editing).
  let shownPath = '';
  let pathBase = null;
  const beginEditing = () => {
    if (!dirty) pathBase = shownPath;
    dirty = true;
  };
  let asked = null;   // what this tab sent last, until the service answers
  // What became of this tab's last change; a refusal goes when what it refused is changed or succeeds.
  const say = (text, isError = true) => {
    error.textContent = text;
    error.className = isError ? 'error' : 'note';
    error.setAttribute('role', isError ? 'alert' : 'status');
  };
  const labels = { enabled: t('rec.on'), path: t('rec.path') };

  // Sends one change: the field that changed and what it held before.
  function sendChange(change, base) {
    asked = { ...change };
    if (!ctx.send({ type: 'vantorel.fileWriter.set', ...change, base }, { note: error })) {
      asked = null;
      on.input.checked = stored.enabled;
      return;
    }
    say(t('rec.saving'), false);
    ctx.trySend({ type: 'vantorel.devices.list.request' });
  }
  // A typed folder is asked about first, so a relative or network path shows the service's refusal
  // instead of reaching the recorder. A folder that is not there yet (404) goes on: the recorder makes
  // it, and the service judges whether it could record there (a file, a read-only disk) when the
  // message arrives, and answers the sender either way.
  async function saveFolder() {
    const folder = path.input.value.trim();
    say('', false);
    if (folder === stored.path) {
      dirty = false;
      pathBase = null;
      shownPath = folder;
      return;
    }
    if (folder) {
      try {
        const reply = await call(`/api/browse/dir?path=${encodeURIComponent(folder)}`);
        if (reply.status !== 200 && reply.status !== 404) {
          say(folderRefusalText(reply));
          return;
        }
      } catch {
        say(t('folders.unreachable'));
        return;
      }
    }
    sendChange({ path: folder }, { path: pathBase ?? stored.path });
  }
  on.input.addEventListener('change', () => {
    say('', false);
    sendChange({ enabled: on.input.checked }, { enabled: stored.enabled });
  });
  path.input.addEventListener('input', () => {
    beginEditing();
    say('', false);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    saveFolder();
  });
  browse.addEventListener('click', async () => {
    const folder = await chooseFolder(path.input.value.trim() || stored.resolved || '');
    if (folder !== null) {
      beginEditing();
      path.input.value = folder;
      save.focus();
    } else browse.focus();
  });

  // The service's answer to this tab's choice: a refused folder keeps what was typed, with the reason; a
  // setting another browser changed meanwhile is shown as it is now.
  function answered(result) {
    if (!asked) return;
    const sent = asked;
    asked = null;
    if (result.ok) {
      if ('path' in sent) {
        dirty = false;
        pathBase = null;
        shownPath = sent.path;
      }
      say('', false);
      return;
    }
    on.input.checked = stored.enabled;
    if (result.code === 'changed_elsewhere') {
      const fields = (Array.isArray(result.changed) ? result.changed : []).map((k) => labels[k] || k).join(', ');
      say(t('rec.conflict', { fields }));
      if (result.in_force) {
        // A refused folder stays in the field, now known to be saved over the one in force: the operator
        // has been told, and a save from here on is made against that one.
        if ('path' in sent) {
          pathBase = String(result.in_force.path ?? '');
        } else {
          dirty = false;
          pathBase = null;
        }
        show({ ...lastStatus, enabled: result.in_force.enabled, path: result.in_force.path });
      }
      return;
    }
    say(`${t('rec.refused')}: ${recorderProblemText(result.code, result.args, result.error)}`);
  }

  let lastStatus = {};
  function show(w) {
    lastStatus = w;
    stored = { enabled: Boolean(w.enabled), path: w.path || '', resolved: w.resolved_path || '' };
    on.input.checked = stored.enabled;
    if (!dirty && document.activeElement !== path.input) {
      path.input.value = stored.path;
      shownPath = stored.path;
    }
    path.input.placeholder = w.default_path || '';
    const writing = Boolean(w.is_writing);
    // A recorder that is on but cannot write says why; "waiting" is only for one that has no audio.
    const failed = stored.enabled && !writing && Boolean(w.failure);
    s.writing.dataset.writing = String(writing);
    s.writing.dataset.failed = String(failed);
    put(s.writing, writing ? t('rec.writing.yes') : !stored.enabled ? t('rec.writing.no')
      : failed ? t('rec.writing.failed') : t('rec.writing.waiting'));
    failure.show(failed ? recorderProblemText(w.failure_code, w.failure_args, w.failure) : '');
    put(s.current_file, w.current_file || '—');
    // The open file stays in the folder it was started in: a new folder counts from the next file on.
    const inUse = writing && w.writing_path ? w.writing_path : w.resolved_path;
    put(s.resolved_path, inUse || '—');
    next.show(writing && w.writing_path && w.writing_path !== w.resolved_path ? w.resolved_path : '');
    put(s.default_path, w.default_path || '—');
    const lostSeconds = Number(w.lost_audio_s) || 0;
    lost.show(lostSeconds > 0 ? `${writeFixed(lostSeconds, 2)} s` : '');
  }

  return {
    element: el('div', { class: 'outputs two' }, form, status),
    onMessage(message) {
      if (message.type === 'vantorel.devices.list' && message.file_writer) show(message.file_writer);
      else if (message.type === 'vantorel.fileWriter.result') answered(message);
    },
    onChannel(state) {
      if (!asked) return;
      if (state === 'silent') say(t('rec.savingSilent'), false);
      else if (state === 'up') say(t('rec.saving'), false);
      else {
        say(t('rec.unanswered'));
        asked = null;
        on.input.checked = stored.enabled;
      }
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
