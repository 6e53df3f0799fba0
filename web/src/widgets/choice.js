// An integer parameter with named values: a list box; a change is sent at once.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { clampValue } from '../params/table.js';

export function choice({ id, param, label, describedBy, onChange }) {
  const select = el('select', { id, class: 'control', 'aria-describedby': describedBy },
    ...param.choices.map((key, i) => el('option', { value: String(i), text: t(key) })));
  const element = el('div', { class: 'param choice' }, el('label', { for: id, text: label }), select);
  let value = null;
  select.addEventListener('change', () => {
    value = clampValue(param, Number(select.value), 0);
    onChange(value);
  });
  return {
    element,
    focusTarget: select,
    held: false,
    get value() {
      return value;
    },
    receive(v) {
      if (typeof v !== 'number' && typeof v !== 'boolean') return false;
      value = clampValue(param, v, 0);
      select.value = String(value);
      return true;
    },
    setSampleRate() {},
  };
}
