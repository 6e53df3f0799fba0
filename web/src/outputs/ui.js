// Small builders shared by the output panels (streams, title, recorder, plug-ins): labelled fields,
// text that is written only when it changed (status lines refresh every second, and an unchanged text
// must cost no layout), and the repeated polling of a request while a panel is shown.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { formatNumber, numberInput, readNumber, showRefusal } from '../widgets/number.js';

// A labelled field: { row, input }. kind: an input type, 'select', 'checkbox' or 'number' (a text field
// that readField reads; a whole-number step makes it take whole numbers only).
export function field(id, label, kind = 'text', attrs = {}) {
  let input;
  if (kind === 'select') {
    input = el('select', { id, class: 'control', ...attrs });
  } else if (kind === 'number') {
    const { min, max, step, ...rest } = attrs;
    const integer = step !== undefined && Number.isInteger(Number(step));
    input = numberInput({ id, class: 'control', integer, ...rest });
  } else {
    input = el('input', { id, type: kind, class: 'control', ...attrs });
  }
  const row = kind === 'checkbox'
    ? el('div', { class: 'field check' }, input, el('label', { for: id, text: label }))
    : el('div', { class: 'field' }, el('label', { for: id, text: label }), input);
  return { row, input };
}

// Fills a select with [value, text] pairs, keeping the chosen value when it is still offered.
export function setOptions(select, pairs, wanted = select.value) {
  const values = pairs.map(([v]) => String(v));
  const key = values.join('|');
  if (select.dataset.options !== key) {
    select.replaceChildren(...pairs.map(([v, text]) => el('option', { value: String(v), text: String(text) })));
    select.dataset.options = key;
  }
  select.value = values.includes(String(wanted)) ? String(wanted) : (values[0] ?? '');
}

export function put(node, text) {
  const value = String(text);
  if (node.textContent !== value) node.textContent = value;
}

// Sends make() now and every ms while started; started only while the panel is shown.
export function poller(trySend, make, ms) {
  let timer = 0;
  return {
    start() {
      clearInterval(timer);
      trySend(make());
      timer = setInterval(() => trySend(make()), ms);
    },
    stop() {
      clearInterval(timer);
      timer = 0;
    },
    get running() {
      return timer !== 0;
    },
  };
}

export const dl = (pairs) => el('dl', { class: 'facts' }, ...pairs.flatMap(([label, dd]) => [el('dt', { text: label }), dd]));

// The number a field of kind 'number' holds: { ok: true, value } (value undefined for an empty field that
// is not required), or { ok: false } after saying beside the field why its text is refused: no number, no
// whole number where one is asked, outside min..max, or nothing at all when it is required.
export function readField(input, { required = false, min = -Infinity, max = Infinity } = {}) {
  const read = readNumber(input.value, { integer: input.dataset.integer === 'true' });
  let why = '';
  if (read.refusal) why = t(...read.refusal);
  else if (read.empty && required) why = t('number.empty');
  else if (!read.empty && (read.value < min || read.value > max)) {
    why = t('number.range', { text: input.value.trim(), min: formatNumber(min, 0, undefined, 6), max: formatNumber(max, 0, undefined, 6) });
  }
  showRefusal(input, why);
  return why ? { ok: false } : { ok: true, value: read.value };
}
