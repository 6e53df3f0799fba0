// Numbers as operators type them, in the page's language. German, Spanish, Italian, Dutch and Portuguese
// write decimals with a comma and group thousands with a point, English the other way round, French with a
// comma and a space: "1.000" is one thousand on a German page and one on an English one, and neither may be
// taken for the other ("1.000" typed into a release on a German page put 1 ms on air). The mark of the other
// kind is still a decimal mark where it cannot be a grouping ("2.5" or "0.5" on a German page, "2,5" on an
// English one); where it can be one and the language does not group with it (a point on a French page), the
// text is refused as ambiguous. A browser's own number field is no use for any of this (Chromium drops a
// typed comma or takes it for a grouping), so every field of the page that takes a number is a text field
// read by readNumber, and the page writes its numbers the same way (formatNumber).
import { el } from '../dom.js';
import { currentLanguage } from '../language.js';

// The decimal mark and what groups thousands, per language ('group' is a character class).
const CONVENTIONS = {
  de: { decimal: ',', group: '\\.' },
  es: { decimal: ',', group: '\\.' },
  it: { decimal: ',', group: '\\.' },
  nl: { decimal: ',', group: '\\.' },
  pt: { decimal: ',', group: '\\.' },
  en: { decimal: '.', group: ',' },
  fr: { decimal: ',', group: '[ \\u00a0\\u202f]' },
};
const conventionOf = (language) => CONVENTIONS[language] || CONVENTIONS.de;

export const decimalMark = (language = currentLanguage()) => conventionOf(language).decimal;

const escape = (mark) => (mark === '.' ? '\\.' : mark);

// The number a typed text means: { value } or { refusal } with the text key and its values. An empty text
// is { empty: true } (what it means is the field's own business). step: the field's step; where it has no
// decimals (1, 100) the language's own decimal mark before exactly three digits ("1,000" on a German page,
// "1.000" on an English one) is refused as ambiguous: such a field has no use for three decimals, and to a
// reader of another language it is a thousand ("1,000" typed into a release of whole milliseconds put 1 ms
// on air). The language's group mark still reads as thousands. integer: only a whole number is taken
// ("8000", also "8000,0" on a German page); it implies a whole step. Minus signs as the page writes them
// (U+2212) count as minus.
export function readNumber(text, { integer = false, step = integer ? 1 : undefined, language = currentLanguage() } = {}) {
  const wholeStep = integer || (typeof step === 'number' && Number.isInteger(step));
  const typed = String(text ?? '').trim();
  if (typed === '') return { empty: true };
  const plain = typed.replace(/\u2212/g, '-');
  const { decimal, group } = conventionOf(language);
  const other = decimal === ',' ? '.' : ',';
  const sign = /^[+-]/.test(plain) ? plain[0] : '';
  const body = plain.slice(sign.length);
  const ambiguous = { refusal: ['number.ambiguous', { text: typed }] };
  const groupedLooking = (mark) => new RegExp(`^[1-9]\\d{0,2}${escape(mark)}\\d{3}$`).test(body);
  let digits = null; // the number with a point as its decimal mark, without sign
  if (/^\d+$/.test(body)) {
    digits = body;
  } else if (new RegExp(`^[1-9]\\d{0,2}(?:${group}\\d{3})+(?:${escape(decimal)}\\d*)?$`).test(body)) {
    // Grouped as the language groups: the groups go, the decimal mark becomes a point.
    digits = body.replace(new RegExp(group, 'g'), '').replace(decimal, '.');
  } else if (new RegExp(`^(?:\\d+${escape(decimal)}\\d*|${escape(decimal)}\\d+)$`).test(body)) {
    if (wholeStep && groupedLooking(decimal)) return ambiguous;
    digits = body.replace(decimal, '.');
  } else if (new RegExp(`^(?:\\d+${escape(other)}\\d*|${escape(other)}\\d+)$`).test(body)) {
    // The other kind of mark: a decimal mark unless it could group thousands.
    if (groupedLooking(other)) return ambiguous;
    digits = body.replace(other, '.');
  }
  if (digits === null) return { refusal: ['number.notANumber', { text: typed, example: formatNumber(2.5, 1, language) }] };
  const value = Number(`${sign === '-' ? '-' : ''}${digits}`);
  if (!Number.isFinite(value)) return { refusal: ['number.notANumber', { text: typed, example: formatNumber(2.5, 1, language) }] };
  if (integer && !Number.isInteger(value)) return { refusal: ['number.whole', { text: typed }] };
  return { value: Object.is(value, -0) ? 0 : value };
}

const formats = new Map();
// A number as the page writes it in the language: `digits` decimals (at least `digits`, at most `most`
// where the value has more), no grouping (a typed number never needs it), the minus sign U+2212.
export function formatNumber(value, digits = 0, language = currentLanguage(), most = digits) {
  const key = `${language}|${digits}|${most}`;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(language, { useGrouping: false, minimumFractionDigits: digits,
      maximumFractionDigits: Math.max(digits, most) });
    formats.set(key, format);
  }
  return format.format(value).replace('-', '\u2212');
}

// A number with a fixed count of decimals as the page writes it (the language's decimal mark, the minus
// sign U+2212, no grouping; a value that rounds to zero without its sign), cheap enough for figures written
// twenty times a second (the meters): formatNumber's digits without its formatter.
export function writeFixed(value, digits, language = currentLanguage()) {
  let text = Number(value).toFixed(digits);
  if (text[0] === '-') text = /[1-9]/.test(text) ? `\u2212${text.slice(1)}` : text.slice(1);
  const mark = conventionOf(language).decimal;
  return mark === '.' ? text : text.replace('.', mark);
}

// A text field for a number: the keyboard of a phone offers digits (and a decimal mark unless integer).
// An integer field says so in data-integer, for whoever reads it.
export function numberInput({ integer = false, ...attrs } = {}) {
  return el('input', { type: 'text', inputmode: integer ? 'numeric' : 'decimal', autocomplete: 'off', spellcheck: 'false',
    'data-integer': integer ? 'true' : undefined, ...attrs, class: `${attrs.class ?? ''} number`.trim() });
}

// Says beside a field why its text was refused (or, with an empty text, that nothing is wrong with it any
// more): a note right after the field, made when first needed, which the field names as its description.
// A note goes as soon as the field's text is changed: it described a text that is no longer there.
export function showRefusal(input, text) {
  const id = `${input.id}-refusal`;
  let note = document.getElementById(id);
  if (!text) {
    if (note) note.textContent = '';
    input.removeAttribute('aria-invalid');
    return;
  }
  if (!note) {
    note = el('span', { id, class: 'field-note', role: 'alert' });
    input.after(note);
    const described = input.getAttribute('aria-describedby');
    input.setAttribute('aria-describedby', described ? `${id} ${described}` : id);
    input.addEventListener('input', () => showRefusal(input, ''));
  }
  note.textContent = text;
  input.setAttribute('aria-invalid', 'true');
}
