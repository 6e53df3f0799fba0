// Audio devices: API and device per side, block size, rate conversion, priorities and the xrun counters.
// Everything comes from "vantorel.devices.list"; the counters are not pushed, so the panel asks for the
// list every 2 s while it is shown. Each request's ".result" message is shown as it arrives, a failed
// start worded from its reason code, and the priorities in force from their codes.
import { numberInput, readNumber, writeFixed } from '../widgets/number.js';

// Why audio did not start, by the service's reason code (each key spelt out, so that the build checks it).
const START_FAILURES = {
  invalid_device: (t) => t('sys.start.invalid_device'),
  device_disconnected: (t) => t('sys.start.device_disconnected'),
  driver_error: (t) => t('sys.start.driver_error'),
  system_error: (t) => t('sys.start.system_error'),
  thread_error: (t) => t('sys.start.thread_error'),
  memory: (t) => t('sys.start.memory'),
  invalid_parameter: (t) => t('sys.start.invalid_parameter'),
  invalid_use: (t) => t('sys.start.invalid_use'),
  library_error: (t) => t('sys.start.library_error'),
  start_failed: (t) => t('sys.start.start_failed'),
};

const POLL_MS = 2000;
// The audio library's API names as this machine's drivers are known.
const API_NAMES = { wasapi: 'ALSA', asio: 'JACK', ds: 'PulseAudio' };
const SIDES = ['input', 'output'];
const PROCESS = ['high', 'realtime'];
const PROCESS_STATES = ['normal', 'high', 'realtime']; // what the system may have, the choices and its own
const THREAD = ['time_critical', 'highest', 'above_normal', 'normal'];
const ASRC = ['auto', 'on', 'off'];

export default {
  id: 'devices',
  group: 'system',
  order: 10,
  title: 'sys.devices',
  create({ trySend, t, el }) {
    let timer = 0;
    const ask = () => trySend({ type: 'vantorel.devices.list.request' });
    const field = (id, label, control) => el('div', { class: 'field' }, el('label', { for: id, text: label }), control);
    const select = (id, values, name = (v) => v) => {
      const node = el('select', { id, class: 'control' });
      node.append(...values.map((v) => el('option', { value: v, text: name(v) })));
      return node;
    };
    const readout = (id) => el('output', { id, class: 'readout-value live' });
    // Replaces a select's options only when they changed, and never under the operator's hand.
    const fill = (node, options, value) => {
      const key = JSON.stringify(options);
      if (node.dataset.options !== key) {
        node.dataset.options = key;
        node.replaceChildren(...options.map(([v, text]) => el('option', { value: v, text })));
      }
      if (document.activeElement !== node) node.value = value;
    };

    const sides = {};
    const sideCards = SIDES.map((side) => {
      const api = el('select', { id: `dev-api-${side}`, class: 'control' });
      const device = el('select', { id: `dev-device-${side}`, class: 'control' });
      api.addEventListener('change', () => trySend({ type: 'vantorel.api.set', side, api: api.value }));
      device.addEventListener('change', () => trySend({ type: 'vantorel.device.set', side, name: device.value }));
      sides[side] = { api, device };
      return el('fieldset', { class: 'card' }, el('legend', { text: t(`sys.${side}`) }),
        field(api.id, t('sys.api'), api), field(device.id, t('sys.device'), device));
    });

    const buffer = numberInput({ id: 'dev-buffer', class: 'control', integer: true });
    const bufferApply = el('button', { type: 'button', id: 'dev-buffer-apply', class: 'control', text: t('sys.apply') });
    const bufferState = el('p', { id: 'dev-buffer-state', class: 'readout live' });
    const bufferError = el('p', { id: 'dev-buffer-error', class: 'error', role: 'alert' });
    // What the operator typed stays in the field until it is applied, whatever the lists say meanwhile.
    let bufferTyped = false;
    buffer.addEventListener('input', () => {
      bufferTyped = true;
      bufferError.textContent = ''; // it described the text before
    });
    const applyBuffer = () => {
      // A whole number of frames: "2,5" or "1,024" is refused rather than read as 25 or 1024.
      const read = readNumber(buffer.value, { integer: true });
      if (read.refusal) {
        bufferError.textContent = t(...read.refusal);
        return;
      }
      const frames = read.value;
      if (read.empty || frames < 32 || frames > 8192) {
        bufferError.textContent = t('sys.bufferRange');
        return;
      }
      bufferError.textContent = '';
      if (trySend({ type: 'vantorel.buffer.set', frames })) bufferTyped = false;
    };

    bufferApply.addEventListener('click', applyBuffer);
    buffer.addEventListener('keydown', (e) => { if (e.key === 'Enter') applyBuffer(); });

    const asrc = select('dev-asrc', ASRC, (v) => t(`sys.asrc.${v}`));
    asrc.addEventListener('change', () => trySend({ type: 'vantorel.asrc.set', mode: asrc.value }));
    const asrcState = readout('dev-asrc-state');

    const realtime = el('input', { id: 'dev-realtime', class: 'control', type: 'checkbox' });
    const processPriority = select('dev-process', PROCESS, (v) => t(`sys.process.${v}`));
    const threadPriority = select('dev-thread', THREAD, (v) => t(`sys.thread.${v}`));
    const priorityState = readout('dev-priority-state');
    const sendPriority = () => trySend({ type: 'vantorel.priority.set', realtime: realtime.checked, process: processPriority.value, thread: threadPriority.value });
    for (const node of [realtime, processPriority, threadPriority]) node.addEventListener('change', sendPriority);

    const counters = el('dl', { id: 'dev-counters', class: 'readouts live' });
    const counterCells = {};
    for (const key of ['xrun_underflows', 'xrun_overflows', 'resync_count']) {
      counterCells[key] = el('dd', { id: `dev-${key}`, text: '—' });
      counters.append(el('dt', { text: t(`sys.${key}`) }), counterCells[key]);
    }
    const reset = el('button', { type: 'button', id: 'dev-reset', class: 'control', text: t('sys.resetCounters') });
    reset.addEventListener('click', () => trySend({ type: 'vantorel.audio.reset_counters' }));

    const results = el('ul', { id: 'dev-results', class: 'results', 'aria-live': 'polite' });
    const resultRows = {};
    const noResults = el('li', { class: 'hint', text: t('sys.noResults') });
    results.append(noResults);
    // A failed start in the page's language: the reason worded, the audio library's own words beside it.
    const startFailure = (message) => {
      const args = message.args && typeof message.args === 'object' ? message.args : {};
      if (message.code === 'no_devices') {
        const api = API_NAMES[args.api] || args.api || '';
        return args.side ? t('sys.start.no_devices.side', { side: t(`sys.${args.side === 'output' ? 'output' : 'input'}`), api })
          : t('sys.start.no_devices', { api });
      }
      if (message.code && Object.hasOwn(START_FAILURES, message.code)) {
        const text = START_FAILURES[message.code](t);
        return args.detail ? `${text} (${args.detail})` : text;
      }
      return t('sys.failed', { error: message.error || '?' });
    };
    const showResult = (what, message) => {
      const text = message.ok ? t('sys.ok') : startFailure(message);
      noResults.remove();
      if (!resultRows[what]) {
        resultRows[what] = el('li', { 'data-result': what });
        results.append(resultRows[what]);
      }
      resultRows[what].className = message.ok ? 'ok' : 'error';
      resultRows[what].textContent = `${t(`sys.result.${what}`)}: ${text}`;
    };

    const element = el('div', { class: 'system-panel' },
      el('div', { class: 'sides' }, ...sideCards),
      el('section', { class: 'card', 'aria-labelledby': 'dev-h-buffer' }, el('h3', { id: 'dev-h-buffer', text: t('sys.buffer') }),
        el('div', { class: 'row' }, field('dev-buffer', t('sys.bufferFrames'), buffer), bufferApply), bufferState, bufferError),
      el('section', { class: 'card', 'aria-labelledby': 'dev-h-asrc' }, el('h3', { id: 'dev-h-asrc', text: t('sys.asrc') }),
        field('dev-asrc', t('sys.asrcMode'), asrc), asrcState),
      el('section', { class: 'card', 'aria-labelledby': 'dev-h-priority' }, el('h3', { id: 'dev-h-priority', text: t('sys.priority') }),
        el('div', { class: 'field check' }, realtime, el('label', { for: 'dev-realtime', text: t('sys.realtime') })),
        field('dev-process', t('sys.processPriority'), processPriority), field('dev-thread', t('sys.threadPriority'), threadPriority), priorityState),
      el('section', { class: 'card', 'aria-labelledby': 'dev-h-counters' }, el('h3', { id: 'dev-h-counters', text: t('sys.counters') }), counters, reset),
      el('section', { class: 'card', 'aria-labelledby': 'dev-h-results' }, el('h3', { id: 'dev-h-results', text: t('sys.results') }), results));

    const showList = (m) => {
      const apis = Array.isArray(m.available_apis) ? m.available_apis : [];
      for (const side of SIDES) {
        const current = side === 'input' ? m.api_in : m.api_out;
        const names = apis.includes(current) ? apis : [...apis, current];
        fill(sides[side].api, names.map((a) => [a, API_NAMES[a] || a]), current);
        const devices = (side === 'input' ? m.inputs : m.outputs) || [];
        const chosen = (side === 'input' ? m.current_input : m.current_output) || '';
        const options = [['', t('sys.systemDefault')], ...devices.map((d) => [d.name, d.name])];
        if (chosen && !devices.some((d) => d.name === chosen)) options.push([chosen, t('sys.missing', { name: chosen })]);
        fill(sides[side].device, options, chosen);
      }
      if (document.activeElement !== buffer && !bufferTyped) buffer.value = String(m.buffer_frames);
      bufferState.textContent = t('sys.bufferState', { requested: m.buffer_frames,
        actual: m.stream_frames > 0 ? m.stream_frames : t('sys.noStream') });
      bufferState.dataset.requested = String(m.buffer_frames);
      bufferState.dataset.actual = String(m.stream_frames);
      if (document.activeElement !== asrc) asrc.value = ASRC.includes(m.asrc_mode) ? m.asrc_mode : 'auto';
      asrcState.textContent = m.asrc_active
        ? t('sys.asrcActive', { ppm: writeFixed(Number(m.asrc_drift_ppm) || 0, 1), fill: writeFixed(Number(m.asrc_fill_pct) || 0, 0) })
        : t('sys.asrcInactive');
      realtime.checked = Boolean(m.realtime);
      if (document.activeElement !== processPriority) processPriority.value = PROCESS.includes(m.process_priority) ? m.process_priority : 'high';
      if (document.activeElement !== threadPriority) threadPriority.value = THREAD.includes(m.thread_priority) ? m.thread_priority : 'time_critical';
      const p = m.priority_state;
      if (p && typeof p === 'object') {
        priorityState.textContent = t('sys.priorityState', { state: p.realtime
          ? t('sys.priorityInForce', { process: t(`sys.process.${PROCESS_STATES.includes(p.process) ? p.process : 'normal'}`),
            thread: t(`sys.thread.${THREAD.includes(p.thread) ? p.thread : 'normal'}`) })
          : t('sys.priorityOff') });
      } else {
        priorityState.textContent = m.priority_status ? t('sys.priorityState', { state: m.priority_status }) : '';
      }
      for (const [key, cell] of Object.entries(counterCells)) cell.textContent = String(m[key] ?? '—');
    };

    return {
      element,
      onMessage(m) {
        switch (m.type) {
          case 'vantorel.devices.list': showList(m); break;
          case 'vantorel.api.result': showResult(m.side ? `api-${m.side}` : 'api', m); break;
          case 'vantorel.device.result': showResult(`device-${m.side}`, m); break;
          // Audio is started again for a new mode or priority: a start that failed is said here.
          case 'vantorel.asrc.result': showResult('asrc', m); break;
          case 'vantorel.priority.result': showResult('priority', m); break;
          case 'vantorel.buffer.result':
            showResult('buffer', m);
            if (m.ok) resultRows.buffer.textContent += ` — ${t('sys.bufferResult', { requested: m.requested, actual: m.actual })}`;
            break;
          default: break;
        }
      },
      onReady() {
        if (timer) ask();
      },
      onShow() {
        ask();
        clearInterval(timer);
        timer = setInterval(ask, POLL_MS);
      },
      onHide() {
        clearInterval(timer);
        timer = 0;
      },
    };
  },
};
