// A value the service reports and the operator cannot set.
import { el } from '../dom.js';
import { formatValue } from './format.js';

export function readout({ id, param, label, describedBy }) {
  const output = el('output', { id, class: 'value', 'aria-labelledby': `${id}-label`, 'aria-describedby': describedBy, text: '—' });
  const element = el('div', { class: 'param readout-param' }, el('span', { id: `${id}-label`, class: 'switch-label', text: label }), output);
  let text = '—';
  let value = null;
  return {
    element,
    held: false,
    get value() {
      return value;
    },
    receive(v) {
      value = v;
      const next = formatValue(param, v, { precise: false });
      if (next !== text) {
        text = next;
        output.textContent = next;
      }
      return true;
    },
    setSampleRate() {},
  };
}
