// Every reason an output's status can carry is worded by the page: the codes the service's table lists
// (backend/src/streaming/StreamFailure.h), a failure's "error_code" and a title update's "title_code", each
// have their text in the seven languages and a row in the streams panel's table, so that none is shown in
// the service's words alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import reasons from '../src/texts/reasons.js';

const root = new URL('../../', import.meta.url);
const header = fs.readFileSync(new URL('backend/src/streaming/StreamFailure.h', root), 'utf8');
const panel = fs.readFileSync(new URL('web/src/panels/streams.js', root), 'utf8');

// The rows of the header's tables: code, the values it carries, and what its words say. Those before the
// title updates' table are failures.
function rows() {
  const lines = header.split('\n');
  const titleTable = lines.findIndex((line) => line.includes('"title_code"'));
  const failures = [];
  const titles = [];
  lines.forEach((line, i) => {
    const row = line.match(/^\/\/ \| "([a-z0-9_]+)" \| ([^|]*) \| (.*) \|$/);
    if (!row) return;
    const values = row[2].startsWith('(') ? [] : row[2].split(',').map((v) => v.trim());
    (i > titleTable ? titles : failures).push({ code: row[1], values, says: row[3] });
  });
  return { failures, titles };
}
function codes() {
  const { failures, titles } = rows();
  return { failures: failures.map((r) => r.code), titles: titles.map((r) => r.code) };
}

test('every failure and title outcome the service names is worded in every language', () => {
  const { failures, titles } = codes();
  assert.ok(failures.length > 20 && titles.length >= 4, `the tables were read: ${failures.length} failures, ${titles.length} title outcomes`);
  for (const [kind, list] of [['error', failures], ['title', titles]]) {
    for (const code of list) {
      const key = `streams.${kind}.${code}`;
      assert.ok(reasons[key], `${key} has a text`);
      for (const lang of ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt']) assert.ok(reasons[key][lang], `${key} in ${lang}`);
      assert.ok(panel.includes(`${code}: (a) => t('${key}', a)`), `the streams panel words ${code}`);
    }
  }
});

// The placeholders a text fills: the code's own values, and "server" for its host and port together.
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const named = (names, value) => names.includes(value) || (['host', 'port'].includes(value) && names.includes('server'));

test('every text names only values its code carries, and every value its table row says the words are about', () => {
  const { failures, titles } = rows();
  for (const [kind, list] of [['error', failures], ['title', titles]]) {
    for (const { code, values, says } of list) {
      const key = `streams.${kind}.${code}`;
      const carried = values.includes('host') ? [...values, 'server'] : values;
      // What the row's words name outside its brackets (those explain a value, as "bitrate: the nominal one").
      const about = values.filter((v) => new RegExp(`\\b${v}\\b`).test(says.replace(/\([^)]*\)/g, '')));
      const english = placeholders(reasons[key].en);
      for (const [lang, text] of Object.entries(reasons[key])) {
        const names = placeholders(text);
        assert.deepEqual(names.filter((n) => !carried.includes(n)), [], `${key} in ${lang} names no value "${code}" lacks`);
        assert.deepEqual(names, english, `${key} names the same values in ${lang} as in English`);
        for (const value of about) assert.ok(named(names, value), `${key} in ${lang} names ${value}: ${text}`);
      }
    }
  }
});

// The service refuses a setting its encoder will not take when it is set, with the failure's code and values;
// the editor words that refusal as the row words the failure.
test('the stream editor words the encoder\'s refusals of a save with what the encoder takes', () => {
  for (const code of ['sample_rate_unsupported', 'aac_bitrate_refused']) {
    assert.ok(panel.includes(`case '${code}': return t('streams.refused.encoder', { reason: FAILURES.${code}(wordArgs(result.args, labels)) });`),
      `the editor words a save refused as ${code}`);
  }
  for (const [code, list] of [['sample_rate_unsupported', 'rates'], ['aac_bitrate_refused', 'bitrates']]) {
    for (const [lang, text] of Object.entries(reasons[`streams.error.${code}`])) assert.ok(text.includes(`{${list}}`), `${code} in ${lang} names the ${list} taken`);
  }
  for (const [lang, text] of Object.entries(reasons['streams.refused.encoder'])) assert.ok(text.includes('{reason}'), `the refusal in ${lang} gives the reason`);
});
