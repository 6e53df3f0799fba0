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

// The codes of the header's tables: those before the title updates' table are failures.
function codes() {
  const lines = header.split('\n');
  const titleTable = lines.findIndex((line) => line.includes('"title_code"'));
  const failures = [];
  const titles = [];
  lines.forEach((line, i) => {
    const row = line.match(/^\/\/ \| "([a-z0-9_]+)" \|/);
    if (row) (i > titleTable ? titles : failures).push(row[1]);
  });
  return { failures, titles };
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
