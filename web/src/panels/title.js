// The title the outputs announce: the current one with its source and time, manual entry, and the two
// automatic sources (a watched file, UDP datagrams). A save of the sources sends only the fields the
// operator changed, with the values they had when the form was filled ("base"): the service keeps the
// others as they are and refuses the save when another browser changed one of the sent fields meanwhile,
// so that a form never puts back what it happened to show; the page then asks before it overwrites that.
// The folder chooser lists folders only, so the watched file's name is typed after the chosen folder.
// Under each source, what the service says it is doing: off, on, or failed with the reason (a file that
// does not exist or cannot be read, an address the listener cannot bind), never just the switch's state.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { field, put, dl, readField } from '../outputs/ui.js';
import { chooseFolder } from '../outputs/folders.js';
import { showRefusal } from '../widgets/number.js';

const SOURCES = ['websocket', 'manual', 'file', 'udp'];
// The reasons the service gives for a source that is on and delivers nothing.
const PROBLEMS = ['no_path', 'missing', 'unreadable', 'not_regular', 'too_large', 'no_port', 'not_an_address',
  'address_not_here', 'port_in_use', 'no_permission', 'bind_failed', 'stopped'];

function create(ctx) {
  const now = {};
  for (const k of ['formatted', 'title', 'artist', 'album', 'source', 'time']) now[k] = el('dd', { id: `title-now-${k}` });
  const current = el('section', { class: 'card live', id: 'title-now', 'aria-labelledby': 'title-now-heading' },
    el('h3', { id: 'title-now-heading', text: t('title.current') }),
    dl([[t('title.formatted'), now.formatted], [t('title.title'), now.title], [t('title.artist'), now.artist],
      [t('title.album'), now.album], [t('title.source'), now.source], [t('title.time'), now.time]]));

  // Manual entry.
  const m = {};
  for (const k of ['title', 'artist', 'album', 'formatted']) m[k] = field(`title-set-${k}`, t(`title.${k}`));
  const sendTitle = el('button', { type: 'submit', id: 'title-send', class: 'control', text: t('title.send') });
  const manual = el('form', { class: 'card', id: 'title-manual', 'aria-labelledby': 'title-manual-heading' },
    el('h3', { id: 'title-manual-heading', text: t('title.manual') }),
    ...Object.values(m).map((x) => x.row), el('p', { class: 'note', text: t('title.formatted.note') }),
    el('div', { class: 'actions' }, sendTitle));
  manual.addEventListener('submit', (e) => {
    e.preventDefault();
    const message = { type: 'vantorel.metadata.set' };
    for (const k of Object.keys(m)) message[k] = m[k].input.value.trim();
    ctx.send(message);
  });

  // The automatic sources.
  const c = {
    file_enabled: field('title-file-on', t('title.file.on'), 'checkbox'),
    file_path: field('title-file-path', t('title.file.path'), 'text', { autocomplete: 'off', spellcheck: 'false' }),
    file_poll_ms: field('title-file-poll', t('title.file.poll'), 'number', { min: '200', max: '30000', step: '100' }),
    udp_enabled: field('title-udp-on', t('title.udp.on'), 'checkbox'),
    udp_port: field('title-udp-port', t('title.udp.port'), 'number', { min: '1', max: '65535', step: '1' }),
    udp_bind: field('title-udp-bind', t('title.udp.bind'), 'text', { autocomplete: 'off', spellcheck: 'false' }),
  };
  const state = {
    file: el('p', { id: 'title-file-state', class: 'note', role: 'status' }),
    udp: el('p', { id: 'title-udp-state', class: 'note', role: 'status' }),
  };
  const browse = el('button', { type: 'button', id: 'title-file-browse', class: 'control secondary', text: t('title.file.browse') });
  c.file_path.row.append(browse);
  const saveSources = el('button', { type: 'submit', id: 'title-sources-save', class: 'control', text: t('title.sources.save') });
  const sources = el('form', { class: 'card', id: 'title-sources', 'aria-labelledby': 'title-sources-heading' },
    el('h3', { id: 'title-sources-heading', text: t('title.sources') }),
    el('fieldset', {}, el('legend', { text: t('title.file') }), state.file, c.file_enabled.row, c.file_path.row,
      el('p', { class: 'note', text: t('title.file.path.note') }), c.file_poll_ms.row,
      el('p', { class: 'note', text: t('title.file.poll.note') })),
    el('fieldset', {}, el('legend', { text: t('title.udp') }), state.udp, c.udp_enabled.row, c.udp_port.row, c.udp_bind.row),
    el('div', { class: 'actions' }, saveSources));
  const sourcesNote = el('p', { id: 'title-sources-note', class: 'note', role: 'status' });
  sources.append(sourcesNote);
  const labels = { file_enabled: t('title.file.on'), file_path: t('title.file.path'), file_poll_ms: t('title.file.poll'),
    udp_enabled: t('title.udp.on'), udp_port: t('title.udp.port'), udp_bind: t('title.udp.bind') };
  // outcome: 'saving', 'saved', 'refused', 'conflict' or '' (none).
  const say = (text, outcome) => {
    const isError = outcome === 'refused' || outcome === 'conflict';
    sourcesNote.textContent = text;
    sourcesNote.dataset.outcome = outcome;
    sourcesNote.className = isError ? 'error' : 'note';
    sourcesNote.setAttribute('role', isError ? 'alert' : 'status');
  };
  let filled = null; // the settings the form was last filled from, as the service sent them
  let dirty = false;
  let saving = null; // { config, base } sent and not answered yet
  sources.addEventListener('input', () => {
    dirty = true;
    if (['refused', 'conflict', 'saved'].includes(sourcesNote.dataset.outcome)) say('', '');
  });
  // The form as settings; null after a field's refusal was shown beside it. Every number field must hold
  // a number: an empty port is no port (it used to become 9154 without a word).
  function formConfig() {
    const poll = readField(c.file_poll_ms.input, { required: true, min: 200, max: 30000 });
    const port = readField(c.udp_port.input, { required: true, min: 1, max: 65535 });
    if (!poll.ok || !port.ok) {
      (poll.ok ? c.udp_port : c.file_poll_ms).input.focus();
      return null;
    }
    return { file_enabled: c.file_enabled.input.checked, file_path: c.file_path.input.value.trim(),
      file_poll_ms: poll.value, udp_enabled: c.udp_enabled.input.checked, udp_port: port.value,
      udp_bind: c.udp_bind.input.value.trim() || '0.0.0.0' };
  }
  function submit(config, before) {
    const changed = {};
    const base = {};
    for (const [k, v] of Object.entries(config)) {
      if (before && JSON.stringify(v) === JSON.stringify(before[k])) continue;
      changed[k] = v;
      base[k] = before ? before[k] ?? null : null;
    }
    if (!Object.keys(changed).length) {
      dirty = false;
      say(t('title.sources.unchanged'), 'saved');
      return;
    }
    if (!ctx.send({ type: 'vantorel.metadata.config.set', config: changed, base }, { note: sourcesNote })) {
      say(sourcesNote.textContent, 'refused');
      return;
    }
    saving = { config, base };
    say(t('title.sources.saving'), 'saving');
  }
  sources.addEventListener('submit', (e) => {
    e.preventDefault();
    const config = formConfig();
    if (config) submit(config, filled);
  });
  // The service's answer to this page's save.
  function answered(result) {
    if (!saving) return;
    const sent = saving;
    saving = null;
    if (result.ok) {
      dirty = false;
      say(t('title.sources.saved'), 'saved');
      if (result.config) fillForm(result.config);
      return;
    }
    if (result.code === 'changed_elsewhere' && Array.isArray(result.changed) && result.config) {
      const fields = result.changed.map((k) => labels[k] || k).join(', ');
      // Said so, the fields this save changed go out again over what is in force now; nothing else.
      const own = Object.fromEntries(Object.keys(sent.base).map((k) => [k, sent.config[k]]));
      if (window.confirm(t('title.sources.conflict.confirm', { fields }))) submit(own, result.config);
      else say(t('title.sources.conflict', { fields }), 'conflict');
      return;
    }
    const field = labels[result.field] || result.field || '';
    say(result.code === 'not_a_number' ? t('title.sources.refused.not_a_number', { field })
      : result.code === 'not_a_flag' ? t('title.sources.refused.not_a_flag', { field })
        : t('title.sources.refused', { error: result.error || '?' }), 'refused');
  }
  browse.addEventListener('click', async () => {
    const path = c.file_path.input.value.trim();
    const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const folder = await chooseFolder(cut >= 0 ? path.slice(0, cut + 1) : '');
    if (folder === null) {
      browse.focus();
      return;
    }
    const name = cut >= 0 ? path.slice(cut + 1) : path;
    c.file_path.input.value = folder + name;
    dirty = true;
    c.file_path.input.focus();
    c.file_path.input.setSelectionRange(folder.length, folder.length + name.length);
  });

  // The settings in force (not what is being typed): the listener's line names its address and port.
  let inForce = {};
  // What each source is doing, worded, with the system's own words beside the reason where they say more.
  // Nothing is said until the service has told.
  let sourcesShown = null;
  function showSources(sources) {
    if (!sources) return;
    sourcesShown = sources;
    for (const kind of ['file', 'udp']) {
      const s = sources[kind] || { state: 'off' };
      const line = state[kind];
      line.dataset.state = s.state;
      line.dataset.problem = s.problem || '';
      line.className = s.state === 'failed' ? 'error' : 'note';
      let text;
      if (s.state === 'failed') {
        text = PROBLEMS.includes(s.problem) ? t(`title.problem.${s.problem}`) : t('title.problem.other', { problem: s.problem || '' });
        if (s.detail && ['unreadable', 'bind_failed', 'stopped'].includes(s.problem)) text += ` (${s.detail})`;
        // A listener whose port was taken (or whose address was not up) tries again by itself.
        if (s.retry_s > 0) text += ` ${t('title.retrying', { seconds: s.retry_s })}`;
      } else if (s.state === 'on') {
        text = kind === 'file' ? t('title.file.state.on')
          : t('title.udp.state.on', { bind: inForce.udp_bind ?? '', port: inForce.udp_port ?? '' });
      } else {
        text = t(s.state === 'starting' ? 'title.state.starting' : 'title.state.off');
      }
      put(line, text);
    }
  }
  function showConfig(config) {
    if (config) {
      inForce = config;
      showSources(sourcesShown);
    }
    if (!config || dirty || saving || JSON.stringify(config) === JSON.stringify(filled)) return;
    fillForm(config);
  }
  function fillForm(config) {
    filled = { ...config };
    c.file_enabled.input.checked = Boolean(config.file_enabled);
    c.file_path.input.value = config.file_path ?? '';
    c.file_poll_ms.input.value = config.file_poll_ms ?? 1000;
    c.udp_enabled.input.checked = Boolean(config.udp_enabled);
    c.udp_port.input.value = config.udp_port ?? 9154;
    c.udp_bind.input.value = config.udp_bind ?? '0.0.0.0';
    // What the fields hold now is the service's: a refusal of an earlier text is gone.
    for (const k of ['file_poll_ms', 'udp_port']) showRefusal(c[k].input, '');
  }
  function showTitle(meta) {
    if (!meta) return;
    for (const k of ['formatted', 'title', 'artist', 'album']) put(now[k], meta[k] || '—');
    put(now.source, meta.source ? (SOURCES.includes(meta.source) ? t(`title.source.${meta.source}`) : meta.source) : '—');
    put(now.time, meta.timestamp ? new Date(meta.timestamp).toLocaleString() : '—');
  }
  showTitle({});

  return {
    element: el('div', { class: 'outputs two' }, current, manual, sources),
    onMessage(message) {
      switch (message.type) {
        case 'vantorel.metadata.response':
        case 'vantorel.metadata.changed':
          showTitle(message.metadata);
          showConfig(message.config);
          showSources(message.sources);
          break;
        case 'vantorel.metadata.sources':
          showSources(message.sources);
          break;
        case 'vantorel.metadata.config.result':
          answered(message);
          break;
        case 'vantorel.devices.list':
          if (message.metadata) {
            showTitle(message.metadata.metadata);
            showConfig(message.metadata.config);
            showSources(message.metadata.sources);
          }
          break;
        default:
          break;
      }
    },
    onChannel(state) {
      if (!saving) return;
      if (state === 'silent') say(t('title.sources.savingSilent'), 'saving');
      else if (state === 'up') say(t('title.sources.saving'), 'saving');
      else {
        say(t('title.sources.unanswered'), 'refused');
        saving = null;
      }
    },
    onReady: () => ctx.trySend({ type: 'vantorel.metadata.get' }),
  };
}

export default { id: 'title', group: 'outputs', order: 1, title: 'panel.title', create };
