// How a parameter's value is written: digits from its step, its unit after a thin gap (a ratio as "3.0:1").
import { t } from '../i18n.js';

export function decimals(step) {
  return step >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(step) - 1e-9));
}

export function formatValue(param, value) {
  if (param.type === 'switch') return t(value ? 'stages.on' : 'stages.off');
  if (typeof value === 'boolean') return t(value ? 'stages.yes' : 'stages.no');
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  if (param.type === 'choice') return param.choices[value] ? t(param.choices[value]) : String(value);
  const text = value.toFixed(param.step ? decimals(param.step) : 1).replace('-', '−');
  if (!param.unit) return text;
  return param.unit.startsWith(':') ? `${text}${param.unit}` : `${text} ${param.unit}`;
}
