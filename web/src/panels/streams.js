// The eight stream outputs: a status row each (state, bytes, uptime, bitrate, the switch) and one editor
// for the chosen output. The service pushes no stream status, so the panel asks for the list every
// second while it is shown; every device list carries the same status and is applied too.
// A stored password reaches the page only as the mask: the field stays empty and the password is sent
// only when the operator typed a new one (the service keeps the stored one otherwise).
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { field, setOptions, put, poller } from '../outputs/ui.js';

const COUNT = 8;
const MASK = '********';
const SERVER_TYPES = ['icecast', 'shoutcast_v1', 'shoutcast_v2'];
const CODECS = [['mp3', 'MP3'], ['ogg_vorbis', 'Ogg Vorbis'], ['opus', 'Opus'], ['aac', 'AAC']];
const BITRATES = [32, 48, 64, 96, 112, 128, 160, 192, 256, 320];
const TEXT_FIELDS = ['name', 'host', 'mount', 'username', 'station_name', 'station_desc', 'station_genre', 'station_url'];
const NUMBER_FIELDS = ['port', 'stream_id', 'bitrate', 'sample_rate', 'channels'];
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

const kbytes = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : `${(n / 1024).toFixed(1)} kB`);
const clock = (s) => `${Math.floor(s / 3600)}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;

function create(ctx) {
  const streams = []; // the latest {config, status} per output, slot order
  let rates = { mp3: [48000, 44100, 32000], ogg_vorbis: [48000, 44100, 32000], opus: [48000], aac: [48000, 44100, 32000] };
  let aacRates = {};
  let selected = 1;
  let filled = ''; // the configuration the editor was last filled from
  let dirty = false;
  const poll = poller(ctx.trySend, () => ({ type: 'vantorel.streams.list.request' }), 1000);

  // One status row per output.
  const rows = [];
  const list = el('ol', { class: 'stream-list', id: 'streams-list' });
  for (let id = 1; id <= COUNT; id++) {
    const name = el('span', { class: 'stream-name' });
    const state = el('span', { class: 'state', id: `stream-${id}-state` });
    const message = el('span', { class: 'state-message', id: `stream-${id}-message` });
    const bytes = el('span', { id: `stream-${id}-bytes` });
    const uptime = el('span', { id: `stream-${id}-uptime` });
    const rate = el('span', { id: `stream-${id}-bitrate` });
    const on = el('input', { type: 'checkbox', role: 'switch', id: `stream-${id}-on`, class: 'control' });
    const edit = el('button', { type: 'button', id: `stream-${id}-edit`, class: 'control secondary', text: t('streams.edit') });
    on.addEventListener('change', () => ctx.send({ type: 'vantorel.stream.toggle', id, enabled: on.checked }));
    edit.addEventListener('click', () => select(id, true));
    list.append(el('li', { class: 'stream-row', id: `stream-${id}` },
      el('div', { class: 'stream-head' }, on, name, state),
      el('div', { class: 'stream-figures' }, bytes, uptime, rate, edit), message));
    rows.push({ name, state, message, bytes, uptime, rate, on, edit });
  }

  // The editor of the chosen output.
  const f = {};
  const add = (key, label, kind, attrs) => (f[key] = field(`stream-${key}`, label, kind, attrs));
  add('name', t('streams.name'));
  add('server_type', t('streams.server'), 'select');
  add('stream_id', t('streams.streamId'), 'number', { min: '1', max: '999', step: '1' });
  add('host', t('streams.host'));
  add('port', t('streams.port'), 'number', { min: '1', max: '65535', step: '1' });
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
  const form = el('form', { class: 'card editor', id: 'stream-editor', 'aria-labelledby': 'stream-editor-title' }, heading,
    el('fieldset', {}, el('legend', { text: t('streams.server.legend') }),
      ...['name', 'server_type', 'stream_id', 'host', 'port', 'mount', 'username', 'password'].map((k) => f[k].row), passwordNote),
    el('fieldset', {}, el('legend', { text: t('streams.encoder') }),
      ...['codec', 'sample_rate', 'channels', 'bitrate'].map((k) => f[k].row)),
    el('fieldset', {}, el('legend', { text: t('streams.station') }),
      ...['station_name', 'station_desc', 'station_genre', 'station_url', 'is_public'].map((k) => f[k].row)),
    el('div', { class: 'actions' }, save, reset));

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

  function fill() {
    const entry = streams[selected - 1];
    if (!entry) return;
    const c = entry.config;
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
    filled = JSON.stringify(c);
    dirty = false;
  }

  function select(id, focus) {
    selected = id;
    rows.forEach((r, i) => r.edit.setAttribute('aria-pressed', String(i + 1 === id)));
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
      put(r.message, s.error_message || '');
      r.bytes.dataset.bytes = s.bytes_sent;
      put(r.bytes, kbytes(s.bytes_sent || 0));
      put(r.uptime, clock(s.uptime_seconds || 0));
      put(r.rate, `${(s.current_bitrate || 0).toFixed(1)} kbps`);
    });
    const current = streams[selected - 1];
    if (current && !dirty && JSON.stringify(current.config) !== filled) fill();
  }

  function capabilities(message) {
    if (message.codec_sample_rates) rates = message.codec_sample_rates;
    if (message.codec_bitrates && message.codec_bitrates.aac) aacRates = message.codec_bitrates.aac;
  }

  form.addEventListener('input', (e) => {
    dirty = true;
    // A refused text is marked until it is mended, and never outlives the edit that mends it.
    if (e.target && e.target.validationMessage) e.target.setCustomValidity('');
  });
  for (const k of ['codec', 'sample_rate', 'channels', 'server_type']) f[k].input.addEventListener('change', () => offer());
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const current = streams[selected - 1];
    if (!current) return;
    const config = { id: selected, enabled: Boolean(current.config.enabled), is_public: f.is_public.input.checked,
      server_type: f.server_type.input.value, codec: f.codec.input.value };
    for (const k of TEXT_FIELDS) config[k] = f[k].input.value.trim();
    let refused = null;
    for (const k of REQUEST_TEXTS) {
      const text = k === 'password' ? f.password.input.value : config[k];
      const why = refusal(k, text);
      f[k].input.setCustomValidity(why);
      if (why && !refused) refused = f[k].input;
    }
    if (refused) {
      refused.reportValidity();
      return;
    }
    for (const k of NUMBER_FIELDS) config[k] = Number(f[k].input.value);
    // Only a newly typed password goes out; without one the service keeps the stored password.
    if (f.password.input.value) config.password = f.password.input.value;
    ctx.send({ type: 'vantorel.stream.set', config });
    f.password.input.value = '';
    dirty = false;
    filled = '';
  });
  reset.addEventListener('click', () => {
    if (!window.confirm(t('streams.reset.confirm', { n: selected }))) return;
    ctx.send({ type: 'vantorel.stream.reset', id: selected });
    dirty = false;
    filled = '';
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
        default:
          break;
      }
    },
    onReady() {
      if (poll.running) poll.start();
      else ctx.trySend({ type: 'vantorel.streams.list.request' });
    },
    onShow: () => poll.start(),
    onHide: () => poll.stop(),
  };
}

export default { id: 'streams', group: 'outputs', order: 0, title: 'panel.streams', create };
