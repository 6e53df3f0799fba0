// The number reader and writer of the page's fields (src/widgets/number.js), in the seven languages.
// Run with node's test runner: node --test web/tests/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readNumber, formatNumber } from '../src/widgets/number.js';

const AMBIGUOUS = 'number.ambiguous';
const NOT_A_NUMBER = 'number.notANumber';
const WHOLE = 'number.whole';

// What a text reads as: the number, or the key of its refusal.
const reading = (text, options) => {
  const read = readNumber(text, options);
  return read.refusal ? read.refusal[0] : read.value;
};

// [language, text, in a field whose step is 1 (a release in milliseconds), in one whose step is 0.001].
// Where the step is whole, the language's own decimal mark before exactly three digits is refused: a
// reader of another language takes it for a thousand. The language's group mark reads as thousands in
// either field, and a decimal mark of the other kind is one where it cannot group thousands.
const CASES = [
  ['de', '1,000', AMBIGUOUS, 1],
  ['de', '12,000', AMBIGUOUS, 12],
  ['de', '−1,000', AMBIGUOUS, -1],
  ['de', '1.000', 1000, 1000],
  ['de', '12.000', 12000, 12000],
  ['de', '1.000,5', 1000.5, 1000.5],
  ['de', '1.000.000', 1000000, 1000000],
  ['de', '1,5', 1.5, 1.5],
  ['de', '2.5', 2.5, 2.5],
  ['de', '0,500', 0.5, 0.5],
  ['de', '1,0000', 1, 1],
  ['de', '1,00', 1, 1],
  ['de', '1000,000', 1000, 1000],
  ['de', '8000', 8000, 8000],
  ['de', '1,000.5', NOT_A_NUMBER, NOT_A_NUMBER],
  ['de', '1e3', NOT_A_NUMBER, NOT_A_NUMBER],
  ['es', '1,000', AMBIGUOUS, 1],
  ['es', '1.000', 1000, 1000],
  ['es', '2.5', 2.5, 2.5],
  ['it', '1,000', AMBIGUOUS, 1],
  ['it', '1.000', 1000, 1000],
  ['nl', '1,000', AMBIGUOUS, 1],
  ['nl', '1.000', 1000, 1000],
  ['pt', '1,000', AMBIGUOUS, 1],
  ['pt', '1.000', 1000, 1000],
  ['pt', '−0,250', -0.25, -0.25],
  ['en', '1.000', AMBIGUOUS, 1],
  ['en', '12.000', AMBIGUOUS, 12],
  ['en', '-1.000', AMBIGUOUS, -1],
  ['en', '1,000', 1000, 1000],
  ['en', '1,000.5', 1000.5, 1000.5],
  ['en', '2,5', 2.5, 2.5],
  ['en', '1.5', 1.5, 1.5],
  ['en', '1.000,5', NOT_A_NUMBER, NOT_A_NUMBER],
  ['fr', '1,000', AMBIGUOUS, 1],
  ['fr', '1 000', 1000, 1000],
  ['fr', '1\u202f000', 1000, 1000],
  ['fr', '1\u00a0000,5', 1000.5, 1000.5],
  ['fr', '1.000', AMBIGUOUS, AMBIGUOUS],
  ['fr', '2.5', 2.5, 2.5],
  ['fr', '2,5', 2.5, 2.5],
];

test('a text reads alike in every number entry of a language: the step decides whether "1,000" may be one', () => {
  for (const [language, text, stepOne, stepThousandth] of CASES) {
    assert.equal(reading(text, { step: 1, language }), stepOne, `${language}: "${text}" with a step of 1`);
    assert.equal(reading(text, { step: 0.001, language }), stepThousandth, `${language}: "${text}" with a step of 0.001`);
  }
});

test('a whole-number field takes whole numbers only and refuses the ambiguous mark like any whole step', () => {
  for (const [language, text, meant] of [['de', '8000,0', 8000], ['de', '2,5', WHOLE], ['de', '8,000', AMBIGUOUS],
    ['en', '8.000', AMBIGUOUS], ['en', '8,000', 8000], ['fr', '8 000', 8000]]) {
    assert.equal(reading(text, { integer: true, language }), meant, `${language}: "${text}" in a whole-number field`);
  }
  // A step of a hundred is whole too.
  assert.equal(reading('1,000', { step: 100, language: 'de' }), AMBIGUOUS);
  // A field without a step reads the decimals.
  assert.equal(reading('1,000', { language: 'de' }), 1);
});

test('an empty text is no number and no refusal; the refusal names the text', () => {
  assert.deepEqual(readNumber('  ', { step: 1, language: 'de' }), { empty: true });
  assert.deepEqual(readNumber(' 1,000 ', { step: 1, language: 'de' }).refusal, [AMBIGUOUS, { text: '1,000' }]);
});

test('numbers are written with the language\'s decimal mark and the minus sign', () => {
  for (const [language, value, digits, written] of [['de', -12, 1, '\u221212,0'], ['de', 0.5, 1, '0,5'], ['fr', -3.25, 2, '\u22123,25'],
    ['en', -12, 1, '\u221212.0'], ['nl', 1234.5, 1, '1234,5']]) {
    assert.equal(formatNumber(value, digits, language), written, `${language}: ${value}`);
  }
});
