// A switch: a button with the switch role; a press is sent at once.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { clampValue } from '../params/table.js';

export function toggle({ id, param, label, describedBy, onChange, className = '' }) {
  const labelId = `${id}-label`;
  const state = el('span', { class: 'state', 'aria-hidden': 'true', text: t('stages.off') });
  const button = el('button', { type: 'button', id, role: 'switch', class: `control toggle ${className}`.trim(),
    'aria-checked': 'false', 'aria-labelledby': labelId, 'aria-describedby': describedBy }, state);
  const element = el('div', { class: 'param switch' }, el('span', { id: labelId, class: 'switch-label', text: label }), button);
  let value = null;
  const show = (on) => {
    value = on;
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    state.textContent = t(on ? 'stages.on' : 'stages.off');
  };
  button.addEventListener('click', () => {
    show(!value);
    onChange(value);
  });
  return {
    element,
    focusTarget: button,
    held: false,
    get value() {
      return value;
    },
    receive(v) {
      if (typeof v !== 'number' && typeof v !== 'boolean') return false;
      show(clampValue(param, v, 0));
      return true;
    },
    setSampleRate() {},
  };
}
