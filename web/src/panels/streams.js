// The eight stream outputs: a status row each (state, bytes, uptime, bitrate, the switch) and one editor
// for the chosen output. The service pushes no stream status, so the panel asks for the list every
// second while it is shown; every device list carries the same status and is applied too.
// A stored password reaches the page only as the mask: the field stays empty and the password is sent
// only when the operator typed a new one (the service keeps the stored one otherwise).
// The editor keeps what the operator typed until the service has taken it: a save refused (here, or by
// the service, which answers this page's saves with "vantorel.stream.set.result") leaves the text in place
// with the reason beside the editor, another output is not opened over unsaved edits without asking, and
// every save carries the values the changed fields had when the editor was filled ("base"), so that the
// service refuses it when another browser changed the output meanwhile and the page can ask before it
// overwrites that. A save waiting for its answer while the service does not answer says so.
// What the service says of an output (its failure, a refused save) comes as a reason code with details,
// worded here in the page's language; a code this page does not know shows the service's own words beside
// a sentence that says what they are.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { field, setOptions, put, poller, readField } from '../outputs/ui.js';
import { formatNumber, showRefusal, writeFixed } from '../widgets/number.js';

const COUNT = 8;
const MASK = '********';
const SERVER_TYPES = ['icecast', 'shoutcast_v1', 'shoutcast_v2'];
const CODECS = [['mp3', 'MP3'], ['ogg_vorbis', 'Ogg Vorbis'], ['opus', 'Opus'], ['aac', 'AAC']];
const BITRATES = [32, 48, 64, 96, 112, 128, 160, 192, 256, 320];
const TEXT_FIELDS = ['name', 'host', 'mount', 'username', 'station_name', 'station_desc', 'station_genre', 'station_url'];
// Texts that go verbatim into the lines of the server's login: a control character there (a line break
// above all) would add lines of its own, and a blank ends the request line the mount point sits in. A
// host holds neither (it is sent trimmed). The service refuses them too; the form says so before sending.
const REQUEST_TEXTS = ['host', 'mount', 'password', 'station_name', 'station_desc', 'station_genre', 'station_url'];
const CONTROL = /[\u0000-\u001f\u007f]/;
const refusal = (key, value) => {
  if (key === 'host' && (CONTROL.test(value) || value.includes(' '))) return t('streams.invalid.host');
  if (key === 'mount' && (CONTROL.test(value) || value.includes(' '))) return t('streams.invalid.mount');
  return CONTROL.test(value) ? t('streams.invalid.control') : '';
};

// The failures the service names, worded with their values (each key spelt out, so that the build checks it).
const FAILURES = {
  encoder_init_failed: (a) => t('streams.error.encoder_init_failed', a),
  sample_rate_unsupported: (a) => t('streams.error.sample_rate_unsupported', a),
  mp3_unavailable: (a) => t('streams.error.mp3_unavailable', a),
  aac_bitrate_refused: (a) => t('streams.error.aac_bitrate_refused', a),
  resampler_failed: (a) => t('streams.error.resampler_failed', a),
  unsafe_setting: (a) => t('streams.error.unsafe_setting', a),
  host_lookup_timeout: (a) => t('streams.error.host_lookup_timeout', a),
  host_not_found: (a) => t('streams.error.host_not_found', a),
  host_lookup_failed: (a) => t('streams.error.host_lookup_failed', a),
  connection_refused: (a) => t('streams.error.connection_refused', a),
  connect_timeout: (a) => t('streams.error.connect_timeout', a),
  unreachable: (a) => t('streams.error.unreachable', a),
  connect_failed: (a) => t('streams.error.connect_failed', a),
  login_timeout: (a) => t('streams.error.login_timeout', a),
  closed_during_login: (a) => t('streams.error.closed_during_login', a),
  login_failed: (a) => t('streams.error.login_failed', a),
  auth_failed: (a) => t('streams.error.auth_failed', a),
  mount_in_use: (a) => t('streams.error.mount_in_use', a),
  server_rejected: (a) => t('streams.error.server_rejected', a),
  codec_not_carried: (a) => t('streams.error.codec_not_carried', a),
  no_source_port: (a) => t('streams.error.no_source_port', a),
  source_refused: (a) => t('streams.error.source_refused', a),
  connection_failed: (a) => t('streams.error.connection_failed', a),
  closed_by_server: (a) => t('streams.error.closed_by_server', a),
  send_failed: (a) => t('streams.error.send_failed', a),
  server_took_nothing: (a) => t('streams.error.server_took_nothing', a),
  server_too_slow: (a) => t('streams.error.server_too_slow', a),
  no_audio: (a) => t('streams.error.no_audio', a),
  worker_died: (a) => t('streams.error.worker_died', a),
};
// The values as the texts take them: every value a text (a list joined, a number as the page writes it),
// the field named by its label, a codec by the name the editor offers it under, host and port together as
// the server.
const CODEC_NAMES = Object.fromEntries(CODECS);
const wordArgs = (args, labels) => {
  const a = args && typeof args === 'object' ? args : {};
  const written = (v) => (Array.isArray(v) ? v.map(written).join(', ') : typeof v === 'number' ? formatNumber(v, 0, undefined, 1) : String(v));
  const named = (k, v) => (k === 'field' && labels[v] ? labels[v] : k === 'codec' && Object.hasOwn(CODEC_NAMES, v) ? CODEC_NAMES[v] : written(v));
  const out = Object.fromEntries(Object.entries(a).map(([k, v]) => [k, named(k, v)]));
  if ('host' in a) out.server = 'port' in a ? `${a.host}:${a.port}` : String(a.host);
  return out;
};
// An output's failure in the page's language: the worded kind, the words of a library or a server after it
// in brackets; a kind this page does not know in the service's words beside what they are.
function failureText(status, labels) {
  const code = status.error_code;
  const words = status.error_message || '';
  if (code && Object.hasOwn(FAILURES, code)) {
    const args = status.error_args && typeof status.error_args === 'object' ? status.error_args : {};
    const said = [args.answer, args.detail].filter((x) => typeof x === 'string' && x);
    const text = FAILURES[code](wordArgs(args, labels));
    return said.length ? `${text} (${said.join('; ')})` : text;
  }
  return words ? t('streams.error.other', { error: words }) : '';
}

// What became of the output's last title update, when it was not simply taken in time (each key spelt out,
// so that the build checks it): the server answered late, refused it, said nothing, or never got it. The
// service clears the code once a later title is taken.
const TITLE_OUTCOMES = {
  title_answered_late: (a) => t('streams.title.title_answered_late', a),
  title_refused: (a) => t('streams.title.title_refused', a),
  title_no_answer: (a) => t('streams.title.title_no_answer', a),
  title_failed: (a) => t('streams.title.title_failed', a),
};
function titleText(status) {
  const code = typeof status.title_code === 'string' ? status.title_code : '';
  if (!code) return '';
  if (!Object.hasOwn(TITLE_OUTCOMES, code)) return t('streams.title.other', { code });
  const args = status.title_args && typeof status.title_args === 'object' ? status.title_args : {};
  return TITLE_OUTCOMES[code]({ seconds: '', answer: '', detail: '', ...wordArgs(args, {}) });
}

// Blocks of programme the output could not take since it connected (its worker fell behind: listeners
// missed them). A service that does not count them sends no such key, which reads as none lost.
const blocksLost = (status) => (Number.isSafeInteger(status.blocks_lost) && status.blocks_lost > 0 ? status.blocks_lost : 0);

const kbytes = (n) => (n >= 1048576 ? `${writeFixed(n / 1048576, 1)} MB` : `${writeFixed(n / 1024, 1)} kB`);
const clock = (s) => `${Math.floor(s / 3600)}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;

function create(ctx) {
  const streams = []; // the latest {config, status} per output, slot order
  let rates = { mp3: [48000, 44100, 32000], ogg_vorbis: [48000, 44100, 32000], opus: [48000], aac: [48000, 44100, 32000] };
  let aacRates = {};
  let selected = 1;
  // The configuration the editor was last filled from, as the service shows it: what a save's "base" is
  // made of. null: fill the editor from the next list.
  let base = null;
  let dirty = false;
  let edits = 0; // counts the operator's edits, so that a save's answer knows whether more came since
  let saving = null; // the save the service has not answered yet: { id, edits, config }
  const poll = poller(ctx.trySend, () => ({ type: 'vantorel.streams.list.request' }), 1000);

  // One status row per output.
  const rows = [];
  const list = el('ol', { class: 'stream-list live', id: 'streams-list' });
  for (let id = 1; id <= COUNT; id++) {
    const name = el('span', { class: 'stream-name' });
    const state = el('span', { class: 'state', id: `stream-${id}-state` });
    const message = el('span', { class: 'state-message', id: `stream-${id}-message` });
    const bytes = el('span', { id: `stream-${id}-bytes` });
    const uptime = el('span', { id: `stream-${id}-uptime` });
    const rate = el('span', { id: `stream-${id}-bitrate` });
    const lost = el('span', { class: 'stream-lost', id: `stream-${id}-lost`, hidden: true });
    const title = el('p', { class: 'stream-title-note', id: `stream-${id}-title`, hidden: true });
    const on = el('input', { type: 'checkbox', role: 'switch', id: `stream-${id}-on`, class: 'control' });
    const edit = el('button', { type: 'button', id: `stream-${id}-edit`, class: 'control secondary', text: t('streams.edit') });
    on.addEventListener('change', () => ctx.send({ type: 'vantorel.stream.toggle', id, enabled: on.checked }));
    edit.addEventListener('click', () => select(id, true));
    list.append(el('li', { class: 'stream-row', id: `stream-${id}` },
      el('div', { class: 'stream-head' }, on, name, state),
      el('div', { class: 'stream-figures' }, bytes, uptime, rate, lost, edit), message, title));
    rows.push({ name, state, message, bytes, uptime, rate, lost, title, on, edit });
  }

  // The editor of the chosen output.
  const f = {};
  const labels = { enabled: t('streams.onOff') }; // how the editor names a field the service names
  const add = (key, label, kind, attrs) => {
    labels[key] = label;
    f[key] = field(`stream-${key}`, label, kind, attrs);
  };
  add('name', t('streams.name'));
  add('server_type', t('streams.server'), 'select');
  add('stream_id', t('streams.streamId'), 'number', { step: '1' });
  add('host', t('streams.host'));
  add('port', t('streams.port'), 'number', { step: '1' });
  add('mount', t('streams.mount'));
  add('username', t('streams.user'), 'text', { autocomplete: 'off' });
  add('password', t('streams.password'), 'password', { autocomplete: 'new-password' });
  add('codec', t('streams.codec'), 'select');
  add('sample_rate', t('streams.rate'), 'select');
  add('channels', t('streams.channels'), 'select');
  add('bitrate', t('streams.bitrate'), 'select');
  add('station_name', t('streams.stationName'));
  add('station_desc', t('streams.stationDesc'));
  add('station_genre', t('streams.stationGenre'));
  add('station_url', t('streams.stationUrl'), 'url');
  add('is_public', t('streams.public'), 'checkbox');
  setOptions(f.server_type.input, SERVER_TYPES.map((s) => [s, t(`streams.type.${s}`)]));
  setOptions(f.codec.input, CODECS);
  setOptions(f.channels.input, [[2, t('streams.stereo')], [1, t('streams.mono')]]);
  const passwordNote = el('p', { class: 'note', id: 'stream-password-note' });
  const heading = el('h3', { id: 'stream-editor-title' });
  const save = el('button', { type: 'submit', id: 'stream-save', class: 'control', text: t('streams.save') });
  const reset = el('button', { type: 'button', id: 'stream-reset', class: 'control secondary', text: t('streams.reset') });
  // What became of the last save, beside the buttons that made it: a refusal stays until the next save.
  const saveNote = el('p', { id: 'stream-save-note', class: 'note', role: 'status' });
  const form = el('form', { class: 'card editor', id: 'stream-editor', 'aria-labelledby': 'stream-editor-title' }, heading,
    el('fieldset', {}, el('legend', { text: t('streams.server.legend') }),
      ...['name', 'server_type', 'stream_id', 'host', 'port', 'mount', 'username', 'password'].map((k) => f[k].row), passwordNote),
    el('fieldset', {}, el('legend', { text: t('streams.encoder') }),
      ...['codec', 'sample_rate', 'channels', 'bitrate'].map((k) => f[k].row)),
    el('fieldset', {}, el('legend', { text: t('streams.station') }),
      ...['station_name', 'station_desc', 'station_genre', 'station_url', 'is_public'].map((k) => f[k].row)),
    el('div', { class: 'actions' }, save, reset), saveNote);

  // outcome: 'saving', 'saved', 'refused' or 'conflict' (the last two are errors), '' for none.
  const say = (text, outcome) => {
    const isError = outcome === 'refused' || outcome === 'conflict';
    saveNote.textContent = text;
    saveNote.dataset.outcome = outcome;
    saveNote.classList.toggle('error', isError);
    saveNote.setAttribute('role', isError ? 'alert' : 'status');
  };

  // The rates the codec offers, and for AAC the bitrates of that rate and channel count.
  function offer(wantedRate = f.sample_rate.input.value, wantedBitrate = f.bitrate.input.value) {
    const codec = f.codec.input.value;
    setOptions(f.sample_rate.input, (rates[codec] || rates.mp3).map((r) => [r, `${r} Hz`]), wantedRate);
    const aac = aacRates[`${f.sample_rate.input.value}/${f.channels.input.value}`];
    const list = codec === 'aac' && aac ? aac : BITRATES;
    const keep = list.includes(Number(wantedBitrate)) ? wantedBitrate : list.includes(128) ? 128 : list[0];
    setOptions(f.bitrate.input, list.map((b) => [b, `${b} kbps`]), keep);
    f.stream_id.row.hidden = f.server_type.input.value !== 'shoutcast_v2';
  }

  // Fills the editor from a configuration as the service shows it (the output's latest when none is given).
  function fill(config = streams[selected - 1]?.config) {
    if (!config) return;
    const c = config;
    put(heading, t('streams.editing', { n: selected, name: c.name }));
    for (const k of TEXT_FIELDS) f[k].input.value = c[k] ?? '';
    for (const k of ['port', 'stream_id']) f[k].input.value = c[k] ?? '';
    f.server_type.input.value = c.server_type;
    f.codec.input.value = c.codec;
    f.channels.input.value = String(c.channels > 1 ? 2 : 1);
    f.is_public.input.checked = Boolean(c.is_public);
    f.password.input.value = '';
    const stored = c.password === MASK;
    f.password.input.placeholder = stored ? MASK : '';
    put(passwordNote, stored ? t('streams.password.stored') : t('streams.password.none'));
    offer(c.sample_rate, c.bitrate);
    for (const k of Object.keys(f)) f[k].input.setCustomValidity('');
    for (const k of ['port', 'stream_id']) showRefusal(f[k].input, '');
    base = { ...c };
    dirty = false;
  }

  // Opens an output in the editor; edits not yet saved are given up only when the operator says so.
  function select(id, focus) {
    if (dirty && !window.confirm(t('streams.discard.confirm', { n: selected }))) return;
    selected = id;
    saving = null;
    rows.forEach((r, i) => r.edit.setAttribute('aria-pressed', String(i + 1 === id)));
    say('', '');
    fill();
    if (focus) f.name.input.focus();
  }

  // Applies a status array ({config, status} per output) from either list.
  function apply(entries) {
    if (!Array.isArray(entries)) return;
    entries.forEach((entry, i) => {
      if (i >= COUNT || !entry || !entry.config || !entry.status) return;
      streams[i] = entry;
      const r = rows[i];
      const { config: c, status: s } = entry;
      put(r.name, c.name);
      if (r.on.dataset.name !== c.name) {
        r.on.dataset.name = c.name;
        r.on.setAttribute('aria-label', t('streams.switch', { name: c.name }));
        r.edit.setAttribute('aria-label', t('streams.edit.named', { name: c.name }));
      }
      r.on.checked = Boolean(c.enabled);
      if (r.state.dataset.state !== s.state) {
        r.state.dataset.state = s.state;
        put(r.state, t(`streams.state.${s.state}`));
      }
      put(r.message, failureText(s, labels));
      r.bytes.dataset.bytes = s.bytes_sent;
      put(r.bytes, kbytes(s.bytes_sent || 0));
      put(r.uptime, clock(s.uptime_seconds || 0));
      put(r.rate, `${writeFixed(s.current_bitrate || 0, 1)} kbps`);
      const lost = blocksLost(s);
      r.lost.dataset.blocks = String(lost);
      r.lost.hidden = lost === 0;
      put(r.lost, lost ? t('streams.blocksLost', { n: formatNumber(lost) }) : '');
      const titleNote = titleText(s);
      r.title.dataset.code = typeof s.title_code === 'string' ? s.title_code : '';
      r.title.hidden = !titleNote;
      put(r.title, titleNote);
    });
    const current = streams[selected - 1];
    if (!current) return;
    if (!dirty && !saving) {
      if (!base || JSON.stringify(current.config) !== JSON.stringify(base)) fill();
    } else if (base) {
      // The editor never changes the switch: one flipped meanwhile is no edit of the operator's to protect.
      base.enabled = current.config.enabled;
    }
  }

  function capabilities(message) {
    if (message.codec_sample_rates) rates = message.codec_sample_rates;
    if (message.codec_bitrates && message.codec_bitrates.aac) aacRates = message.codec_bitrates.aac;
  }

  // The service's answer to this page's save: taken (the editor shows what it stored, unless the operator
  // edited on meanwhile), refused (the reason beside the editor, the text kept), or refused because the
  // output changed elsewhere since the editor was filled (the operator is asked whether to overwrite).
  function answered(result) {
    if (!saving || result.id !== saving.id || selected !== saving.id) return;
    const sent = saving;
    saving = null;
    if (result.ok) {
      f.password.input.value = '';
      if (edits === sent.edits) fill(result.config);
      else if (result.config) base = { ...result.config };
      say(t('streams.saved', { n: sent.id }), 'saved');
      return;
    }
    if (Array.isArray(result.changed) && result.config) {
      const fields = result.changed.map((k) => labels[k] || k).join(', ');
      // Said so, the fields this operator changed go out over what is in force now, nothing else: a stale
      // port or host in the editor is no edit of the operator's, and must not take another browser's place.
      if (window.confirm(t('streams.conflict.confirm', { n: sent.id, fields }))) {
        submit(result.config);
      } else {
        say(t('streams.conflict', { n: sent.id, fields }), 'conflict');
      }
      return;
    }
    say(refusalText(result), 'refused');
  }

  // A save the service refused, in the page's language. A setting the encoder will not take (a sample
  // rate, an AAC bitrate) is refused with the same code and values as an output failing on it, and worded
  // alike: the reason with what the encoder takes instead.
  function refusalText(result) {
    const field = labels[result.field] || result.field || '';
    switch (result.code) {
      case 'not_a_number': return t('streams.refused.not_a_number', { field });
      case 'not_a_flag': return t('streams.refused.not_a_flag', { field });
      case 'unsafe_text': return t('streams.refused.unsafe_text', { field });
      case 'no_such_output': return t('streams.refused.no_such_output', { n: result.id });
      case 'sample_rate_unsupported': return t('streams.refused.encoder', { reason: FAILURES.sample_rate_unsupported(wordArgs(result.args, labels)) });
      case 'aac_bitrate_refused': return t('streams.refused.encoder', { reason: FAILURES.aac_bitrate_refused(wordArgs(result.args, labels)) });
      default: return t('streams.refused', { error: result.error || '?' });
    }
  }

  form.addEventListener('input', (e) => {
    dirty = true;
    edits++;
    // A refusal described the text before this edit.
    if (['refused', 'conflict'].includes(saveNote.dataset.outcome)) say('', '');
    // A refused text is marked until it is mended, and never outlives the edit that mends it.
    if (e.target && e.target.validationMessage) e.target.setCustomValidity('');
  });
  for (const k of ['codec', 'sample_rate', 'channels', 'server_type']) f[k].input.addEventListener('change', () => offer());

  // Reads the form; null after marking what the service would refuse (or could not be sent).
  function formConfig(current) {
    const config = { id: selected, enabled: Boolean((base || current.config).enabled), is_public: f.is_public.input.checked,
      server_type: f.server_type.input.value, codec: f.codec.input.value };
    for (const k of TEXT_FIELDS) config[k] = f[k].input.value.trim();
    let refused = null;
    for (const k of REQUEST_TEXTS) {
      const text = k === 'password' ? f.password.input.value : config[k];
      const why = refusal(k, text);
      f[k].input.setCustomValidity(why);
      if (why && !refused) refused = f[k].input;
    }
    const port = readField(f.port.input, { required: true, min: 1, max: 65535 });
    if (!port.ok && !refused) refused = f.port.input;
    // The stream number counts only for a Shoutcast v2 server; hidden, it keeps what it holds.
    const v2 = f.server_type.input.value === 'shoutcast_v2';
    const streamId = v2 ? readField(f.stream_id.input, { required: true, min: 1, max: 999 }) : { ok: true, value: Number(base?.stream_id ?? 1) };
    if (!streamId.ok && !refused) refused = f.stream_id.input;
    if (refused) {
      refused.focus();
      if (refused.validationMessage) refused.reportValidity();
      return null;
    }
    config.port = port.value;
    config.stream_id = streamId.value;
    for (const k of ['bitrate', 'sample_rate', 'channels']) config[k] = Number(f[k].input.value);
    // Only a newly typed password goes out; without one the service keeps the stored password.
    if (f.password.input.value) config.password = f.password.input.value;
    return config;
  }

  // Saves the editor. inForce: the output as the service holds it now, when the operator chose to save over
  // another browser's changes: the editor is filled from it anew but for the fields this operator changed
  // since it was filled, which keep the operator's values, and that is what goes out.
  function submit(inForce = null) {
    const current = streams[selected - 1];
    if (!current) return;
    let config = formConfig(current);
    if (!config) return;
    if (inForce) {
      const filled = base || current.config;
      const own = Object.entries(config).filter(([k, v]) => !['id', 'enabled', 'password'].includes(k) &&
        JSON.stringify(v) !== JSON.stringify(filled[k]));
      const password = f.password.input.value;
      fill(inForce);
      for (const [k, v] of own) {
        if (k === 'is_public') f.is_public.input.checked = Boolean(v);
        else f[k].input.value = String(v);
      }
      const ownValue = Object.fromEntries(own);
      offer(String(ownValue.sample_rate ?? inForce.sample_rate), String(ownValue.bitrate ?? inForce.bitrate));
      f.password.input.value = password;
      dirty = true;
      config = formConfig(current);
      if (!config) return;
    }
    // The values the changed fields had when the editor was filled: the service compares them, with the
    // unchanged ones, against what the output holds now.
    const before = base || current.config;
    const changed = {};
    for (const [k, v] of Object.entries(config)) if (JSON.stringify(v) !== JSON.stringify(before[k])) changed[k] = before[k] ?? null;
    if ('password' in config) changed.password = before.password ?? '';
    if (!ctx.send({ type: 'vantorel.stream.set', config, base: changed }, { note: saveNote })) {
      say(saveNote.textContent, 'refused');
      return;
    }
    saving = { id: selected, edits, config };
    say(t('streams.saving', { n: selected }), 'saving');
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submit();
  });
  reset.addEventListener('click', () => {
    if (!window.confirm(t('streams.reset.confirm', { n: selected }))) return;
    if (!ctx.send({ type: 'vantorel.stream.reset', id: selected }, { note: saveNote })) return;
    dirty = false;
    saving = null;
    base = null;
    say('', '');
  });
  select(1, false);

  const element = el('div', { class: 'outputs' },
    el('p', { class: 'note', text: t('streams.intro') }), list, form);
  return {
    element,
    onMessage(message) {
      switch (message.type) {
        case 'vantorel.streams.list':
        case 'vantorel.devices.list':
          capabilities(message);
          apply(message.streams);
          break;
        case 'vantorel.stream.set.result':
          answered(message);
          break;
        default:
          break;
      }
    },
    // A save under way: while the service does not answer it may still be answered; once the channel is
    // down it never will be, and its edits stay, to be saved again.
    onChannel(state) {
      if (!saving) return;
      if (state === 'silent') say(t('streams.savingSilent', { n: saving.id }), 'saving');
      else if (state === 'up') say(t('streams.saving', { n: saving.id }), 'saving');
      else {
        say(t('streams.unanswered', { n: saving.id }), 'refused');
        saving = null;
      }
    },
    onReady() {
      // A save sent before the channel dropped is never answered: its edits stay, to be saved again.
      if (saving) say(t('streams.unanswered', { n: saving.id }), 'refused');
      saving = null;
      if (poll.running) poll.start();
      else ctx.trySend({ type: 'vantorel.streams.list.request' });
    },
    onShow: () => poll.start(),
    onHide: () => poll.stop(),
  };
}

export default { id: 'streams', group: 'outputs', order: 0, title: 'panel.streams', create };
