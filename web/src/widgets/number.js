// Numbers as operators type them. The page writes decimals with a point in every language, and many an
// operator types a comma: both are a decimal mark here. A browser's own number field is no use for that:
// Chromium drops a typed comma (or takes it for a thousands separator), so "2,5" arrived as 25. Every
// field of the page that takes a number is therefore a text field read by readNumber.
import { el } from '../dom.js';

// A plain decimal: a sign, digits and at most one decimal mark (point or comma), digits on at least one side.
const PLAIN = /^[+-]?(?:\d+(?:[.,]\d*)?|[.,]\d+)$/;
// A comma after one to three digits (not a lone 0) and before exactly three: "1,000" is one thousand to
// some and one to others, so it is refused rather than guessed at.
const GROUPED_LOOKING = /^[+-]?[1-9]\d{0,2},\d{3}$/;

// The number a typed text means: { value } or { refusal } with the text key and its values. An empty text
// is { empty: true } (what it means is the field's own business). integer: only a whole number is taken
// ("8000", also "8000.0"). Minus signs as the page writes them (U+2212) count as minus.
export function readNumber(text, { integer = false } = {}) {
  const typed = String(text ?? '').trim();
  if (typed === '') return { empty: true };
  const plain = typed.replace(/\u2212/g, '-');
  if (!PLAIN.test(plain)) return { refusal: ['number.notANumber', { text: typed }] };
  if (GROUPED_LOOKING.test(plain)) return { refusal: ['number.ambiguous', { text: typed }] };
  const value = Number(plain.replace(',', '.'));
  if (!Number.isFinite(value)) return { refusal: ['number.notANumber', { text: typed }] };
  if (integer && !Number.isInteger(value)) return { refusal: ['number.whole', { text: typed }] };
  return { value };
}

// A text field for a number: the keyboard of a phone offers digits (and a decimal mark unless integer).
// An integer field says so in data-integer, for whoever reads it.
export function numberInput({ integer = false, ...attrs } = {}) {
  return el('input', { type: 'text', inputmode: integer ? 'numeric' : 'decimal', autocomplete: 'off', spellcheck: 'false',
    'data-integer': integer ? 'true' : undefined, ...attrs, class: `${attrs.class ?? ''} number`.trim() });
}

// Says beside a field why its text was refused (or, with an empty text, that nothing is wrong with it any
// more): a note right after the field, made when first needed, which the field names as its description.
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
  }
  note.textContent = text;
  input.setAttribute('aria-invalid', 'true');
}
