// A number parameter: a slider (arrows step, Page Up/Down move a tenth of the range, Home and End go to
// the ends; frequencies move on a logarithmic scale), a number entry and the value with its unit.
// Dragging sends through a 50 ms throttle that always delivers the last value; values set from elsewhere
// change the display only (no echo) and never while the operator holds the slider. The entry reads numbers
// as the page's language writes them (widgets/number.js) and shows the value on air with its own digits; a
// text that is no number, a value outside the key's range or, for a key that counts, no whole number is
// refused beside it with the note the form fields use, stays there to be mended, and nothing is sent; so is
// the language's decimal mark before exactly three digits where the key's step is whole ("1,000" on a
// German page). What is typed and not yet confirmed (Enter, or leaving the field) stays in the entry
// whatever the service reports meanwhile; once the entry is left it shows the value on air.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { resolveRange, clampValue } from '../params/table.js';
import { decimals, formatValue, numberText } from './format.js';
import { throttle } from './throttle.js';
import { formatNumber, numberInput, readNumber, showRefusal } from './number.js';

const POSITIONS = 1000;

export function slider({ id, param, label, describedBy, sampleRate, onChange }) {
  let range = resolveRange(param, sampleRate);
  let rate = sampleRate;
  let value = null;
  let held = false;
  const digits = decimals(param.step);
  const log = param.log && range.min > 0;

  const toPosition = (v) => {
    const f = log ? Math.log(v / range.min) / Math.log(range.max / range.min) : (v - range.min) / (range.max - range.min);
    return Math.round(Math.min(1, Math.max(0, f)) * POSITIONS);
  };
  const fromPosition = (p) => {
    const f = p / POSITIONS;
    const v = log ? range.min * Math.pow(range.max / range.min, f) : range.min + f * (range.max - range.min);
    return snap(v);
  };
  // On the step's grid, but never past the ends (a rate-bound end need not lie on it).
  const snap = (v) => clampValue(param, Number((Math.round(v / param.step) * param.step).toFixed(digits + 1)), rate);

  const input = el('input', { type: 'range', id, class: 'control', min: '0', max: String(POSITIONS), step: '1',
    'aria-describedby': describedBy });
  const entry = numberInput({ id: `${id}-num`, class: 'control num',
    'aria-label': t('stages.entry', { name: label, unit: param.unit || '—' }), 'aria-describedby': describedBy });
  let typing = false; // the entry holds text the operator has not confirmed
  let typedFrom = null; // the value on air when the operator began typing into the entry
  let changeFrom = null; // what the change being sent was made from (null: the value on air as it goes out)
  const output = el('output', { for: id, class: 'value', id: `${id}-value` });
  const element = el('div', { class: 'param' }, el('label', { for: id, text: label }), input, entry, output);

  const sender = throttle((v) => onChange(v, changeFrom));
  const show = (v) => {
    value = v;
    input.value = String(toPosition(v));
    const text = formatValue(param, v);
    input.setAttribute('aria-valuetext', text);
    if (document.activeElement !== entry && !typing) entry.value = numberText(param, v);
    output.textContent = text;
  };
  const own = (v, from = null) => {
    changeFrom = from;
    show(clampValue(param, v, rate));
    sender.push(value);
  };

  input.addEventListener('input', () => own(fromPosition(Number(input.value))));
  // A value that arrived while the operator held the slider was not shown; the operator's value wins, so
  // it is sent again on release (the service holds the other one meanwhile).
  let missed = false;
  input.addEventListener('pointerdown', () => { held = true; });
  const release = () => {
    if (!held) return;
    held = false;
    if (missed && value !== null) {
      sender.forget();
      sender.push(value);
    }
    missed = false;
  };
  input.addEventListener('pointerup', release);
  input.addEventListener('pointercancel', release);
  input.addEventListener('lostpointercapture', release);
  input.addEventListener('blur', release);
  input.addEventListener('keydown', (event) => {
    const current = value === null ? range.min : value;
    const position = toPosition(current);
    const tenth = POSITIONS / 10;
    // A key always moves by at least one step (a logarithmic move near the bottom may round to nothing).
    const up = (p) => { const v = fromPosition(Math.min(POSITIONS, p)); return v > current ? v : snap(current + param.step); };
    const down = (p) => { const v = fromPosition(Math.max(0, p)); return v < current ? v : snap(current - param.step); };
    let next = null;
    switch (event.key) {
      case 'ArrowRight': case 'ArrowUp':
        next = log ? up(position + 5) : snap(current + param.step);
        break;
      case 'ArrowLeft': case 'ArrowDown':
        next = log ? down(position - 5) : snap(current - param.step);
        break;
      case 'PageUp': next = up(position + tenth); break;
      case 'PageDown': next = down(position - tenth); break;
      case 'Home': next = range.min; break;
      case 'End': next = range.max; break;
      default: return;
    }
    event.preventDefault();
    own(next);
  });
  const confirm = () => {
    if (!typing) return;
    const read = readNumber(entry.value, { integer: Boolean(param.integer), step: param.step });
    if (read.refusal) {
      showRefusal(entry, t(...read.refusal));
      return;
    }
    if (!read.empty && (read.value < range.min || read.value > range.max)) {
      const bound = (v) => formatNumber(v, digits, undefined, 6);
      showRefusal(entry, t('number.range', { text: entry.value.trim(), min: bound(range.min), max: bound(range.max) }));
      return;
    }
    typing = false;
    showRefusal(entry, '');
    if (read.empty) {
      if (value !== null) entry.value = numberText(param, value);
      return;
    }
    own(read.value, typedFrom);
    entry.value = numberText(param, value);
  };
  entry.addEventListener('input', () => {
    if (!typing) typedFrom = value;
    typing = true;
  });
  entry.addEventListener('change', confirm);
  // Left with nothing unconfirmed in it (after Enter, say), the entry shows the value on air: one another
  // browser set while the focus stayed here was not written into it.
  entry.addEventListener('blur', () => {
    if (!typing && value !== null) entry.value = numberText(param, value);
  });
  entry.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') confirm();
  });

  return {
    element,
    focusTarget: input,
    get held() {
      return held || sender.busy;
    },
    get value() {
      return value;
    },
    // A value from the service (a snapshot or another browser's change): clamped as the service does.
    receive(v) {
      if (held || sender.busy) {
        if (held) missed = true; // (a value still in the throttle goes out anyway)
        return false;
      }
      if (typeof v !== 'number' && typeof v !== 'boolean') return false;
      show(clampValue(param, v, rate));
      sender.forget();
      return true;
    },
    // Shows the value on air in the entry even while it has the focus (a change typed there was dropped).
    reveal() {
      typing = false;
      if (value !== null) entry.value = numberText(param, value);
    },
    setSampleRate(next) {
      rate = next;
      range = resolveRange(param, next);
      if (value !== null) show(value);
    },
  };
}
