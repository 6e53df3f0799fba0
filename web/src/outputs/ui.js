// Small builders shared by the output panels (streams, title, recorder, plug-ins): labelled fields,
// text that is written only when it changed (status lines refresh every second, and an unchanged text
// must cost no layout), and the repeated polling of a request while a panel is shown.
import { el } from '../dom.js';

// A labelled field: { row, input }. kind: an input type, 'select' or 'checkbox'.
export function field(id, label, kind = 'text', attrs = {}) {
  const input = kind === 'select'
    ? el('select', { id, class: 'control', ...attrs })
    : el('input', { id, type: kind, class: 'control', ...attrs });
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
