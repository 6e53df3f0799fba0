// The processing panels of the browser application (chain order, presets, banks and bypass, change
// log) in headless Chromium (Debian's, driven by playwright-core) against a running service on the
// machine itself. Two tabs, A and B, of one browser: A acts, B must show it. Actions the service passes
// over without a word are said so in the page (a preset deleted elsewhere applied from a list not yet
// updated, a stage reloaded from a preset that holds nothing usable for it, a copy from an empty bank),
// and the keyboard focus stays on a preset's row after Apply or Delete.
//   node web-presets.mjs <base URL> <screenshot folder>
// Prints one line per check ("ok ..." or "FAIL ...") and exits non-zero when any check failed. Every wait
// has a bound; nothing waits for a fixed time to pass.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { check, same, until, failureCount, text, view, guardedContext, watchSockets, axeCheck, keyboardCheck, setColourMode, frontOnPointer } from './checks.mjs';

const [base, shots] = process.argv.slice(2);
if (!base || !shots) {
  console.error('usage: node web-presets.mjs <base URL> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const origin = new URL(base).origin;
const SHOWN_WITHIN = 2000; // a change in one tab shows in the other within this

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const { context, foreign } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);

// A tab with its socket record, its script errors and the answer it gives to confirmations.
async function openTab() {
  const page = frontOnPointer(await context.newPage());
  const tab = { page, sockets: watchSockets(page), errors: [], dialogs: [], answer: false };
  page.on('pageerror', (e) => tab.errors.push(String(e)));
  page.on('dialog', (d) => {
    tab.dialogs.push(d.message());
    return tab.answer ? d.accept() : d.dismiss();
  });
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'a tab opens into the application');
  tab.ws = await until(() => tab.sockets[0]);
  return tab;
}
const mark = (tab) => tab.ws.sent.length;
const sentSince = (tab, at, type) => tab.ws.sent.slice(at).map((f) => f.message).filter((m) => m.type === type);
const received = (tab, type) => tab.ws.received.map((f) => f.message).filter((m) => m.type === type);
// Everything the tab sent before now: a ping sent through the page's channel comes after it on the wire.
async function flush(tab) {
  const at = mark(tab);
  await tab.page.evaluate(() => window.vantorel.send({ type: 'ping' }));
  return until(() => tab.ws.sent.slice(at).some((f) => f.message.type === 'ping'));
}
// Through the DOM: B stays behind A, where pointer actions would wait for animation frames.
const show = (tab, panel) => tab.page.evaluate((p) => document.getElementById(`nav-${p}`).click(), panel);
const dom = (tab, fn, arg) => tab.page.evaluate(fn, arg);

// The chain's items as the tab shows them: stage ids from the top.
const chainShown = (tab) => dom(tab, () => [...document.querySelectorAll('#chain-list li')].map((li) => li.dataset.stage));
const withoutBassmono = (order) => order.filter((id) => id !== 'bassmono');
function moved(order, id, before) {
  const rest = order.filter((s) => s !== id);
  rest.splice(rest.indexOf(before), 0, id);
  return rest;
}
async function shows(tab, want) {
  return Boolean(await until(async () => JSON.stringify(await chainShown(tab)) === JSON.stringify(want), SHOWN_WITHIN));
}

async function chainChecks(A, B) {
  await show(A, 'chain');
  await show(B, 'chain');
  const first = await until(() => received(A, 'vantorel.chain.order')[0]);
  check(Boolean(first), 'the chain panel asks for the order and gets it');
  const defaults = first.default;
  same(await until(async () => (await chainShown(A)).length === 32 && (await chainShown(A)).length), 32, 'all 33 stages show, "bassmono" inside "stereo"');
  same(await dom(A, () => [...document.querySelectorAll('#chain-list li:not([draggable])')].map((li) => li.dataset.stage)),
    ['subsonic', 'dehum', 'declip', 'dehiss', 'softclip', 'brickwall'], 'the head and the tail are fixed (not draggable)');
  same(await dom(A, () => [...document.querySelectorAll('#chain-list li[draggable]')].filter((li) => /^vst\d$/.test(li.dataset.stage)).length),
    8, 'the eight plug-in slots are positions of their own');

  // A mouse drag in A: "glue" dropped on the upper half of "phase" goes before it. The whole list in
  // view, so the drag scrolls nothing.
  await A.page.setViewportSize({ width: 1280, height: 1600 });
  let at = mark(A);
  const glue = A.page.locator('#chain-list li[data-stage="glue"]');
  await glue.dragTo(A.page.locator('#chain-list li[data-stage="phase"]'), { targetPosition: { x: 40, y: 4 } });
  const dragged = await until(() => sentSince(A, at, 'vantorel.chain.order.set')[0]);
  const wantDrag = moved(defaults, 'glue', 'phase');
  same(dragged && dragged.order, wantDrag, 'the drag sends the whole order with "glue" before "phase"');
  check(await shows(B, withoutBassmono(wantDrag)), 'tab B shows the dragged order within 2 s', JSON.stringify(await chainShown(B)));

  // "stereo" takes "bassmono" along: dragged to the first middle place, onto the lower half of "dehiss".
  at = mark(A);
  await A.page.locator('#chain-list li[data-stage="stereo"]').dragTo(A.page.locator('#chain-list li[data-stage="dehiss"]'), { targetPosition: { x: 40, y: 20 } });
  const grouped = await until(() => sentSince(A, at, 'vantorel.chain.order.set')[0]);
  const wantGrouped = moved(moved(wantDrag, 'stereo', 'vst1'), 'bassmono', 'vst1');
  same(grouped && grouped.order, wantGrouped, '"stereo" and "bassmono" move as one, even onto the fixed head');
  check(await shows(B, withoutBassmono(wantGrouped)), 'tab B shows it');

  // The audit list in B shows the row of the last change.
  await show(B, 'audit');
  const row = await until(() => dom(B, (want) => [...document.querySelectorAll('#audit-table tbody tr')].map((tr) => ({
    kind: tr.querySelector('[data-col="kind"]').textContent, user: tr.querySelector('[data-col="username"]').textContent,
    key: tr.querySelector('[data-col="key"]').textContent, value: tr.querySelector('[data-col="newValue"]').textContent,
  })).find((r) => r.value === want), wantGrouped.join(',')), 5000);
  same(row && [row.kind, row.user, row.key], ['chain', 'local', 'order'], 'the audit list shows the drag\'s row (kind "chain", user "local")');
  await show(B, 'chain');

  // The keyboard: Alt+arrows move the focused stage, plain arrows only move the focus.
  at = mark(A);
  const heard = A.ws.received.length;
  await A.page.focus('#chain-list li[data-stage="eq"]');
  await A.page.keyboard.press('Alt+ArrowUp');
  const up = await until(() => sentSince(A, at, 'vantorel.chain.order.set')[0]);
  const wantUp = moved(wantGrouped, 'eq', 'msc');
  same(up && up.order, wantUp, 'Alt+ArrowUp moves "eq" one place up');
  check(await shows(B, withoutBassmono(wantUp)), 'tab B shows the keyboard move');
  same(await dom(A, () => document.activeElement.dataset.stage), 'eq', 'the moved stage keeps the focus');
  await A.page.keyboard.press('Alt+Home');
  const top = await until(() => sentSince(A, at, 'vantorel.chain.order.set')[1]);
  same(top && top.order, moved(wantUp, 'eq', 'stereo'), 'Alt+Home moves it to the first movable place');
  // The tab renders every order the service echoes, the first move's too: the keys below wait for the echo
  // of the last move, or an earlier echo could put "eq" back one place under them for a moment.
  const lastEcho = JSON.stringify(withoutBassmono(top ? top.order : []));
  check(await until(() => A.ws.received.slice(heard).some((f) => f.message.type === 'vantorel.chain.order' &&
    JSON.stringify(withoutBassmono(f.message.order)) === lastEcho)), 'the service echoes the last keyboard move');
  check(await shows(A, withoutBassmono(top ? top.order : [])), 'tab A shows the last keyboard move');
  at = mark(A);
  await A.page.keyboard.press('ArrowDown');
  same(await dom(A, () => document.activeElement.dataset.stage), 'stereo', 'ArrowDown moves the focus to the next stage');
  await A.page.keyboard.press('ArrowUp');
  await flush(A);
  same(sentSince(A, at, 'vantorel.chain.order.set').length, 0, 'and plain arrows send nothing');
  await A.page.keyboard.press('Alt+ArrowUp');
  await flush(A);
  same(sentSince(A, at, 'vantorel.chain.order.set').length, 0, 'the first movable stage goes no higher');

  await A.page.setViewportSize({ width: 1280, height: 860 });
  await keyboardCheck(A.page, 'the chain panel');
  at = mark(A);
  await A.page.click('#chain-restore');
  await flush(A);
  same(sentSince(A, at, 'vantorel.chain.order.set').map((m) => m.order), [[]], '"restore default" sends an empty order');
  check(await shows(B, withoutBassmono(defaults)), 'tab B shows the default order');
}

const note = (tab, id) => dom(tab, (i) => { const e = document.getElementById(i); return { text: e.textContent, error: e.classList.contains('error') }; }, id);
const userPresets = (tab) => dom(tab, () => [...document.querySelectorAll('#presets-user li[data-preset]')].map((li) => li.dataset.preset));
const marksOf = (tab, name) => dom(tab, (n) => [...document.querySelectorAll(`.preset-list li[data-preset="${n}"] .mark`)].map((m) => m.classList[1]), name);
const numbers = (s) => (s.match(/\d+/g) || []).map(Number);

async function saveAs(tab, name) {
  await tab.page.fill('#preset-name', name);
  await tab.page.click('#preset-save');
}

async function presetChecks(A, B) {
  await show(A, 'presets');
  await show(B, 'presets');
  same(await until(() => dom(A, () => [...document.querySelectorAll('#presets-factory li')].map((li) => li.dataset.preset)).then((l) => l.length === 7 && l)),
    ['music', 'classic', 'powerful', 'signature', 'speech', 'loud', 'transparent'], 'the factory presets in catalogue order');
  const loud = await dom(A, () => { const li = document.querySelector('#presets-factory li[data-preset="loud"]'); return [li.querySelector('strong').textContent, li.querySelector('.preset-description').textContent]; });
  check(loud[0] === 'Stream' && loud[1].startsWith('Dichte Kette'), 'each shows its label and description', JSON.stringify(loud));
  same(await dom(A, () => document.querySelectorAll('#presets-factory [id^="preset-delete"]').length), 0, 'factory presets cannot be deleted');

  let at = mark(A);
  await A.page.click('#preset-apply-music');
  await flush(A);
  same(sentSince(A, at, 'vantorel.preset.apply').map((m) => m.id), ['music'], 'apply sends the preset\'s id');
  check(await until(async () => JSON.stringify(await marksOf(B, 'music')) === '["active"]', SHOWN_WITHIN), 'tab B marks it active, not modified', JSON.stringify(await marksOf(B, 'music')));
  await A.page.evaluate(() => window.vantorel.send({ type: 'vantorel.params.set', kind: 'glue', key: 'ratio', value: 3 }));
  check(await until(async () => JSON.stringify(await marksOf(B, 'music')) === '["active","modified"]', SHOWN_WITHIN), 'a change marks it modified in tab B');

  // Names the page refuses itself: nothing is sent. A name longer than the limit is refused with the limit,
  // whole (it used to be cut to 200 characters without a word), and the note goes once the name is changed.
  at = mark(A);
  const long = `${'Abend'.repeat(40)}x`;
  for (const [name, what, says] of [['   ', 'an empty name', ''], ['signature', 'a factory id', 'signature'], [long, 'a name of 201 characters', '200']]) {
    await saveAs(A, name);
    const n = await note(A, 'preset-save-note');
    check(n.error && n.text.length > 0 && n.text.includes(says), `${what} is refused in the page`, JSON.stringify(n));
  }
  same(await A.page.inputValue('#preset-name'), long, 'the long name stays whole in its field');
  await A.page.fill('#preset-name', 'Abend');
  same((await note(A, 'preset-save-note')).text, '', 'the refusal goes as soon as the name is changed');
  await flush(A);
  same(sentSince(A, at, 'vantorel.preset.save').length, 0, 'and nothing is sent');

  // A factory alias, which only the service knows: its answer is silence, which the page hears as such
  // once the service has handled the save (a ping answered after it).
  const refusedName = 'broadcast';
  at = mark(A);
  await saveAs(A, refusedName);
  await flush(A);
  same(A.ws.sent.slice(at).map((f) => f.message.type).filter((t) => t !== 'ping').concat(sentSince(A, at, 'vantorel.preset.save').map((m) => m.name)),
    ['vantorel.preset.save', refusedName], 'a name the page cannot judge is sent');
  const refusal = await until(async () => { const n = await note(A, 'preset-save-note'); return n.error && n.text.includes(refusedName) && n; }, 5000);
  check(Boolean(refusal), 'the service\'s refusal is reported', JSON.stringify(await note(A, 'preset-save-note')));

  await saveAs(A, 'Evening');
  const saved = await until(async () => { const n = await note(A, 'preset-save-note'); return !n.error && n.text.includes('Evening') && n; }, 5000);
  check(Boolean(saved), 'a new name is saved and reported');
  check(await until(async () => (await userPresets(B)).includes('Evening'), SHOWN_WITHIN), 'tab B lists it');
  check(await until(async () => JSON.stringify(await marksOf(B, 'Evening')) === '["active"]', SHOWN_WITHIN), 'as the active, unmodified preset');

  at = mark(A);
  A.answer = false;
  await saveAs(A, 'Evening');
  same(A.dialogs.length === 1 && A.dialogs[0].includes('Evening'), true, 'saving over an own preset asks first');
  await flush(A);
  same(sentSince(A, at, 'vantorel.preset.save').length, 0, 'declined, nothing is sent');
  A.answer = true;
  await saveAs(A, 'Evening');
  await flush(A);
  same(sentSince(A, at, 'vantorel.preset.save').map((m) => m.name), ['Evening'], 'accepted, it is replaced');
  await flush(A);
  same(await userPresets(B), ['Evening'], 'still one "Evening"');

  await saveAs(A, 'Scratch');
  check(await until(async () => (await userPresets(A)).includes('Scratch')), 'a second preset is saved');
  const del = A.page.locator('#presets-user li[data-preset="Scratch"] [id^="preset-delete-user-"]');
  at = mark(A);
  A.answer = false;
  await del.click();
  await flush(A);
  same(sentSince(A, at, 'vantorel.preset.delete').length, 0, 'delete asks first; declined, nothing is sent');
  A.answer = true;
  await del.click();
  await flush(A);
  same(sentSince(A, at, 'vantorel.preset.delete').map((m) => m.name), ['Scratch'], 'confirmed, the delete is sent');
  check(await until(async () => JSON.stringify(await userPresets(B)) === '["Evening"]', SHOWN_WITHIN), 'tab B no longer lists it');

  // Export, and its import back: the same names come back as replacements.
  const [download] = await Promise.all([A.page.waitForEvent('download'), A.page.click('#presets-export')]);
  same(download.suggestedFilename(), 'vantorel.json', 'the export downloads as vantorel.json');
  const exportedPath = await download.path();
  const exported = JSON.parse(fs.readFileSync(exportedPath, 'utf8'));
  same(Object.keys(exported.presets), ['Evening'], 'holding the own presets');
  const importNote = async (want) => {
    const n = await until(async () => { const v = await note(A, 'presets-import-note'); return JSON.stringify(numbers(v.text).slice(-3)) === JSON.stringify(want) && v; }, 5000);
    return n || note(A, 'presets-import-note');
  };
  at = mark(A);
  await A.page.setInputFiles('#presets-import', exportedPath);
  same(numbers((await importNote([0, 1, 0])).text).slice(-3), [0, 1, 0], 'the export imports back as a replacement: 0 added, 1 replaced, 0 skipped');
  same(sentSince(A, at, 'vantorel.preset.import').map((m) => Object.keys(m.data)), [['Evening']], 'one message per preset');

  // Five presets, together far over one message's limit, arrive whole, the session open.
  const evening = exported.presets.Evening;
  const five = { presets: Object.fromEntries(['Mon', 'Tue', 'Wed', 'Thu', 'Fri'].map((d) => [d, { ...evening, note: 'x'.repeat(3000) }])) };
  const fiveBytes = Buffer.from(JSON.stringify(five));
  check(fiveBytes.length > 16384, 'the five-preset file is over 16384 bytes', String(fiveBytes.length));
  at = mark(A);
  await A.page.setInputFiles('#presets-import', { name: 'week.json', mimeType: 'application/json', buffer: fiveBytes });
  same(numbers((await importNote([5, 0, 0])).text).slice(-3), [5, 0, 0], 'all five are added');
  same(sentSince(A, at, 'vantorel.preset.import').length, 5, 'in five messages');
  check(await until(async () => (await userPresets(B)).length === 6, SHOWN_WITHIN), 'tab B lists them', JSON.stringify(await userPresets(B)));

  // One preset too large for a message is named and skipped; the rest goes.
  const mixed = { Small: evening, Huge: { ...evening, pad: 'y'.repeat(17000) } };
  at = mark(A);
  await A.page.setInputFiles('#presets-import', { name: 'mixed.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(mixed)) });
  const mixedNote = await importNote([1, 0, 1]);
  same(numbers(mixedNote.text).slice(-3), [1, 0, 1], 'a preset over the limit counts as skipped, the other is added');
  check(mixedNote.text.includes('Huge') && mixedNote.error, 'and is named', mixedNote.text);
  same(sentSince(A, at, 'vantorel.preset.import').map((m) => Object.keys(m.data)), [['Small']], 'only the one that fits is sent');

  at = mark(A);
  await A.page.setInputFiles('#presets-import', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not { json') });
  const bad = await until(async () => { const n = await note(A, 'presets-import-note'); return n.text.includes('notes.txt') && n; });
  check(bad && bad.error, 'a file that is not JSON is reported', JSON.stringify(bad));
  await flush(A);
  // (The page asks with pings of its own when it has heard nothing for a while: none of them is a send.)
  same(A.ws.sent.slice(at).map((f) => f.message.type).filter((t) => t !== 'ping'), [], 'and sends nothing');
  same(A.ws.closed || A.sockets.length !== 1, false, 'the session stayed open throughout');
  await keyboardCheck(A.page, 'the presets panel');
  await presetFocusAndRefusals(A, B);
}

const focused = (tab) => dom(tab, () => {
  const e = document.activeElement;
  return { id: e.id, action: e.dataset.action ?? null, row: e.closest('li[data-preset]')?.dataset.preset ?? null };
});

// The keyboard focus stays on a preset's row when the lists are rebuilt after Apply, and moves to the row
// that takes its place after Delete. An apply or a stage reload the service passes over says so.
async function presetFocusAndRefusals(A, B) {
  const from = Date.now();
  await A.page.focus('#preset-apply-classic');
  await A.page.keyboard.press('Enter');
  check(await until(async () => JSON.stringify(await marksOf(A, 'classic')) === '["active"]', SHOWN_WITHIN), 'Enter on Apply applies "classic"');
  same(await focused(A), { id: 'preset-apply-classic', action: 'apply', row: 'classic' }, 'and the focus stays on its Apply button');
  const users = await userPresets(A);
  const doomed = users[1];
  A.answer = true;
  await A.page.focus(`#presets-user li[data-preset="${doomed}"] [data-action="delete"]`);
  await A.page.keyboard.press('Enter');
  check(await until(async () => !(await userPresets(A)).includes(doomed), SHOWN_WITHIN), `Enter on Delete deletes "${doomed}"`);
  same(await focused(A), { id: 'preset-delete-user-1', action: 'delete', row: users[2] }, 'and the focus moves to the row that took its place');
  await A.page.focus(`#presets-user li[data-preset="${users[2]}"] [data-action="apply"]`);
  await A.page.keyboard.press('Enter');
  check(await until(async () => JSON.stringify(await marksOf(A, users[2])) === '["active"]', SHOWN_WITHIN), `Enter on Apply applies "${users[2]}"`);
  same((await focused(A)).row, users[2], 'the focus stays on that row');

  // A third tab whose lists are held back while B deletes a preset: its list still offers the preset, and
  // applying it says that the service did not.
  const C = { page: await context.newPage(), errors: [] };
  C.page.on('pageerror', (e) => C.errors.push(String(e)));
  let holdLists = false;
  await C.page.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    server.onMessage((m) => {
      if (holdLists && String(m).includes('"type":"vantorel.preset.list"')) return;
      ws.send(m);
    });
  });
  await C.page.goto(base);
  await until(async () => (await view(C.page)) === 'application');
  await C.page.evaluate(() => document.getElementById('nav-presets').click());
  const victim = users[3];
  check(await until(async () => (await userPresets(C)).includes(victim)), `tab C lists "${victim}"`);
  holdLists = true;
  await B.page.evaluate((name) => window.vantorel.send({ type: 'vantorel.preset.delete', name }), victim);
  check(await until(async () => !(await userPresets(A)).includes(victim), SHOWN_WITHIN), `tab B deletes "${victim}"`);
  await C.page.click(`#presets-user li[data-preset="${victim}"] [data-action="apply"]`);
  const said = await until(async () => { const n = await note(C, 'presets-action-note'); return n.error && n.text.includes(victim) && n; }, 5000);
  check(Boolean(said), 'tab C says the preset was not applied', JSON.stringify(await note(C, 'presets-action-note')));
  same(C.errors, [], 'no script errors in tab C');
  await C.page.close();

  // A preset imported as it came, holding no settings for the glue stage: "Revert to preset" says the
  // service could not reload the stage.
  await A.page.evaluate(() => window.vantorel.send({ type: 'vantorel.preset.import', data: { Hollow: { glue: 5 } } }));
  check(await until(async () => (await userPresets(A)).includes('Hollow'), SHOWN_WITHIN), 'a preset with no usable glue settings is imported');
  await A.page.click('#presets-user li[data-preset="Hollow"] [data-action="apply"]');
  check(await until(async () => JSON.stringify(await marksOf(A, 'Hollow')) === '["active"]', SHOWN_WITHIN), 'and applied');
  await show(A, 'stage-glue');
  await A.page.click('#glue-revert');
  const reverted = await until(() => text(A.page, '#glue-revert-note'), 5000);
  check(Boolean(reverted), '"Revert to preset" says the glue stage was not reloaded', String(reverted));
  A.answer = true;
  await A.page.evaluate(() => window.vantorel.send({ type: 'vantorel.preset.delete', name: 'Hollow' }));
  await A.page.evaluate(() => window.vantorel.send({ type: 'vantorel.preset.apply', id: 'music' }));
  await show(A, 'presets');
  console.log(`the focus and the refusals took ${Date.now() - from} ms`);
}

const bankRow = (tab, bank) => dom(tab, (b) => {
  const tr = document.querySelector(`#banks-table tr[data-bank="${b}"]`);
  return { active: tr.dataset.active === 'true', preset: tr.querySelector('.bank-preset').textContent,
    marks: [...tr.querySelectorAll('.mark')].map((m) => m.classList[1]) };
}, bank);
const activeBank = (tab) => dom(tab, () => document.querySelector('#banks-table tr[data-active="true"]')?.dataset.bank ?? null);
const becomes = async (tab, bank) => (await until(async () => (await activeBank(tab)) === bank, SHOWN_WITHIN)) ? bank : await activeBank(tab);

async function bankChecks(A, B) {
  // A panel is built when first shown: tab B, which has never opened the banks panel, hears A set the
  // master bypass, and its banks panel, opened only then, shows the bypass at once (from what the page kept).
  await show(A, 'banks');
  await A.page.click('#bypass-toggle');
  check(await until(() => received(B, 'vantorel.bypass.state').at(-1)?.bypassed === true, SHOWN_WITHIN), 'tab B hears the bypass',
    JSON.stringify(received(B, 'vantorel.bypass.state')));
  same(await dom(B, () => {
    const before = document.getElementById('bypass-toggle') === null;
    document.getElementById('nav-banks').click();
    return [before, document.getElementById('bypass-toggle').getAttribute('aria-pressed')];
  }), [true, 'true'], 'the banks panel of tab B, built only when first opened after that, shows the bypass on at once');
  await A.page.click('#bypass-toggle');
  check(await until(async () => (await dom(B, () => document.getElementById('bypass-toggle').getAttribute('aria-pressed'))) === 'false', SHOWN_WITHIN),
    'and then its release');
  await show(B, 'banks');
  await A.page.evaluate(() => window.vantorel.send({ type: 'vantorel.preset.apply', id: 'Evening' }));
  same(await becomes(B, 'music'), 'music', 'the music bank is active');
  await until(async () => (await bankRow(B, 'music')).preset === 'Evening', SHOWN_WITHIN);
  const music = await bankRow(B, 'music');
  same([music.preset, music.marks], ['Evening', ['active']], 'with the preset it holds, not modified');
  same((await bankRow(B, 'temp')).marks, ['empty'], 'the temp bank is marked empty');
  // The service copies nothing from it without a word: the page says so, and sends nothing.
  let at = mark(B);
  await B.page.selectOption('#bank-copy-from', 'temp');
  await B.page.selectOption('#bank-copy-to', 'speech');
  await B.page.click('#bank-copy');
  const copyNote = await text(B.page, '#bank-copy-note');
  check(Boolean(copyNote), 'a copy from the empty temp bank is refused in the page', String(copyNote));
  await flush(B);
  same(sentSince(B, at, 'vantorel.bank.copy').length, 0, 'and nothing is sent');

  at = mark(A);
  await A.page.click('#bank-switch-speech');
  await flush(A);
  same(sentSince(A, at, 'vantorel.bank.switch').map((m) => m.bank), ['speech'], 'switch sends the bank');
  same(await becomes(B, 'speech'), 'speech', 'tab B shows speech active');
  await A.page.click('#ab-a');
  same(await becomes(B, 'music'), 'music', 'A selects the music bank');
  await A.page.click('#ab-b');
  same(await becomes(B, 'speech'), 'speech', 'B selects the speech bank');
  same(sentSince(A, at, 'vantorel.ab.switch').map((m) => m.slot), ['A', 'B'], 'as A/B slots');

  await A.page.selectOption('#bank-copy-from', 'music');
  await A.page.selectOption('#bank-copy-to', 'temp');
  await A.page.click('#bank-copy');
  check(await until(async () => (await bankRow(B, 'temp')).preset === 'Evening', SHOWN_WITHIN), 'copy fills temp with music and its preset name', JSON.stringify(await bankRow(B, 'temp')));
  same(await activeBank(B), 'speech', 'without switching');
  await A.page.selectOption('#bank-copy-from', 'speech');
  await A.page.check('#bank-copy-switch');
  await A.page.click('#bank-copy');
  same(await becomes(B, 'temp'), 'temp', 'copy with "then switch" makes the target active');
  same(sentSince(A, at, 'vantorel.bank.copy').map((m) => [m.from, m.to, m.switch]), [['music', 'temp', false], ['speech', 'temp', true]], 'copy sends source, target and the switch');

  await A.page.click('#ab-store-a');
  same(await becomes(B, 'music'), 'music', 'store into A makes music active');
  await A.page.click('#ab-store-b');
  same(await becomes(B, 'speech'), 'speech', 'store into B makes speech active');
  same(sentSince(A, at, 'vantorel.ab.store').map((m) => m.slot), ['A', 'B'], 'as slots A and B');

  const bypassShown = (tab) => dom(tab, () => [document.getElementById('bypass-toggle').getAttribute('aria-pressed'), document.getElementById('bypass').textContent.length > 0]);
  await A.page.click('#bypass-toggle');
  check(await until(async () => JSON.stringify(await bypassShown(B)) === '["true",true]', SHOWN_WITHIN), 'the master bypass shows in tab B', JSON.stringify(await bypassShown(B)));
  await A.page.click('#bypass-toggle');
  check(await until(async () => JSON.stringify(await bypassShown(B)) === '["false",false]', SHOWN_WITHIN), 'and its release');
  same(sentSince(A, at, 'vantorel.bypass.set').map((m) => m.bypassed), [true, false], 'the toggle sends the new state');
  await flush(A);
  same(sentSince(A, 0, 'vantorel.ab.trim').length, 0, 'no trim is ever sent');
  await keyboardCheck(A.page, 'the banks panel');
}

const auditRows = (tab) => dom(tab, () => [...document.querySelectorAll('#audit-table tbody tr')].map((tr) => tr.querySelector('[data-col="kind"]').textContent));
async function auditChecks(A) {
  await show(A, 'audit');
  const filtered = async (fill, what, test) => {
    for (const [id, value] of Object.entries(fill)) await A.page.fill(id, value);
    await A.page.click('#audit-show');
    const rows = await until(async () => { const r = await auditRows(A); return test(r) && r; }, 5000);
    check(Boolean(rows), what, JSON.stringify(await auditRows(A)));
  };
  await filtered({ '#audit-kind': 'chain', '#audit-user': 'local', '#audit-prefix': '', '#audit-limit': '2' }, 'kind, user and limit filter the list',
    (r) => r.length === 2 && r.every((k) => k === 'chain'));
  await filtered({ '#audit-kind': '', '#audit-user': '', '#audit-prefix': 'pre', '#audit-limit': '50' }, 'a prefix keeps the kinds it begins',
    (r) => r.length > 0 && r.every((k) => k.startsWith('pre')));
  await filtered({ '#audit-kind': '', '#audit-user': 'nobody', '#audit-prefix': '', '#audit-limit': '' }, 'a user with no rows gives an empty list',
    (r) => r.length === 0);
  check((await note(A, 'audit-note')).text.length > 0, 'which says so');
  await A.page.fill('#audit-user', '');
  await A.page.click('#audit-show');
  await until(async () => (await auditRows(A)).length > 0);
  await keyboardCheck(A.page, 'the audit panel');
}

// Every panel in both colour modes (the service's setting, which the application follows over the
// browser's scheme; a tab reads it when it loads) and two sizes, in the same tab, each checked by axe-core.
async function panelShots(A) {
  for (const scheme of ['light', 'dark']) {
    await setColourMode(context, base, scheme);
    await A.page.reload();
    await until(async () => (await view(A.page)) === 'application');
    same(await dom(A, () => document.documentElement.dataset.mode), scheme, `the panels show in ${scheme} colours`);
    // A panel is built when first shown and asks the service for its state: each picture waits for it.
    const filled = {
      chain: async () => (await chainShown(A)).length > 0,
      presets: () => dom(A, () => document.querySelectorAll('#presets-factory li').length === 7),
      banks: async () => Boolean(await activeBank(A)),
      audit: async () => (await auditRows(A)).length > 0,
    };
    for (const panel of ['chain', 'presets', 'banks', 'audit']) {
      await show(A, panel);
      check(Boolean(await until(filled[panel])), `the ${panel} panel shows the service's state before its pictures (${scheme})`);
      for (const [w, h] of [[1280, 860], [390, 844]]) {
        await A.page.setViewportSize({ width: w, height: h });
        await A.page.screenshot({ path: path.join(shots, `${panel}-${scheme}-${w}x${h}.png`), fullPage: true });
      }
      await A.page.setViewportSize({ width: 1280, height: 860 });
      await axeCheck(A.page, `the ${panel} panel (${scheme})`);
    }
  }
}

const started = Date.now();
try {
  const A = await openTab();
  const B = await openTab();
  await A.page.bringToFront(); // A acts: its frames must run (a tab behind another gets no animation frames)
  await chainChecks(A, B);
  await presetChecks(A, B);
  await bankChecks(A, B);
  await auditChecks(A);
  await panelShots(A);
  same([...A.errors, ...B.errors], [], 'no script errors');
  same(foreign, [], 'nothing is fetched from elsewhere');
  console.log(`-- the browser's part took ${Date.now() - started} ms`);
} catch (error) {
  check(false, 'the run completes', error.stack || String(error));
} finally {
  await browser.close();
}
process.exit(failureCount() ? 1 : 0);
