// How a parameter's value is written: in the page's language (a decimal comma on a German page), at least
// the digits of its step and more where the value on air has them (a release of 12.5 ms with a step of 1 ms
// shows as 12.5, not 13), its unit after a thin gap (a ratio as "3.0:1").
import { t } from '../i18n.js';
import { formatNumber } from './number.js';

// A value's digits beyond its step's are shown up to this many decimals.
const MOST_DECIMALS = 6;

export function decimals(step) {
  return step >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(step) - 1e-9));
}

// The number alone, as the entry beside a slider shows it. precise: the value on air's own digits beyond
// the step's too (a setting); otherwise the step's digits alone (a measured readout, which changes 20 times
// a second and has no more to say).
export function numberText(param, value, precise = true) {
  const digits = param.step ? decimals(param.step) : 1;
  return formatNumber(value, digits, undefined, precise ? MOST_DECIMALS : digits);
}

export function formatValue(param, value, { precise = true } = {}) {
  if (param.type === 'switch') return t(value ? 'stages.on' : 'stages.off');
  if (typeof value === 'boolean') return t(value ? 'stages.yes' : 'stages.no');
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  if (param.type === 'choice') return param.choices[value] ? t(param.choices[value]) : String(value);
  const text = numberText(param, value, precise);
  if (!param.unit) return text;
  return param.unit.startsWith(':') ? `${text}${param.unit}` : `${text} ${param.unit}`;
}
