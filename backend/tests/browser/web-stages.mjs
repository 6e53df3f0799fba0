// The stage panels in headless Chromium against a running service, with two tabs (A and B) of the machine
// itself:
//   node web-stages.mjs <base URL> <screenshot folder> <settings.json of the service>
// Changes made in A (glue ratio by keyboard, a stage switch, a multiband-compressor band threshold, a
// mid/side side) show in B and reach the active bank in settings.json; an automatic-gain split moved past
// its neighbour shows the pushed splits in both; a drag sends at most one message per 50 ms and ends with
// its last value; a band solo shows the "on air" banner in both tabs until the owning tab closes; every
// stage panel passes axe-core and is photographed. Numbers are read as the page's language writes them, in
// German (the seeded language) and in English: "1.000" is a thousand in German, "1,000" in English, and the
// language's own decimal mark before three digits is refused where the key's step is whole ("1,000" in a
// German release of whole milliseconds), a decimal mark of the other kind is one where it cannot group
// thousands, and a text that is none, a value out of the key's range or a fraction where a whole number is
// asked is refused
// beside the field with the form fields' note (its text kept, nothing sent), in a stage's entry as in every
// panel field that takes numbers; an entry shows the value on air with all its digits. A value typed and
// not confirmed when the channel drops goes out once it is back only if the value on air is still the one
// it was changed from: another tab's change meanwhile stays, and the field says so. Prints one line per
// check and exits non-zero when any failed. Every wait has a bound; nothing waits for a fixed time.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { bound, check, same, until, failureCount, text, view, guardedContext, watchSockets, axeCheck, keyboardCheck } from './checks.mjs';

const [base, shots, settingsPath] = process.argv.slice(2);
if (!base || !shots || !settingsPath) {
  console.error('usage: node web-stages.mjs <base URL> <screenshot folder> <settings.json>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const SHOWS_WITHIN_MS = 2000;
const { STAGES } = await import(new URL('../../../web/src/params/table.js', import.meta.url).href);

const valueText = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, `${id}-value`);
// The number a text shows, written with a decimal comma (German) or point (English), without grouping.
const numberIn = (t) => (t && /[−-]?\d+([.,]\d+)?/.test(t)
  ? parseFloat(t.match(/[−-]?\d+([.,]\d+)?/)[0].replace('−', '-').replace(',', '.')) : null);
const sentOf = (socket, pick) => socket.sent.map((f) => ({ at: f.at, ...f.message })).filter(pick);
const activeBank = () => {
  try {
    const settings = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));
    return settings.banks[settings.banks.active];
  } catch {
    return null; // not written yet, or being replaced
  }
};

async function openTab(context, name) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const sockets = watchSockets(page);
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', `tab ${name} opens the application`);
  // The snapshot has been applied once the glue ratio shows a value (its panel is built when first shown).
  await page.evaluate(() => document.getElementById('nav-stage-glue').click());
  check(Boolean(await until(async () => numberIn(await valueText(page, 'glue-ratio')) !== null)), `tab ${name} shows the snapshot's values`);
  return { page, errors, socket: await until(() => sockets[0]), sockets };
}

// Waits until B shows what A set: returns the elapsed time, or null after the bound.
async function showsIn(page, probe, what) {
  const start = Date.now();
  const ok = await until(probe, SHOWS_WITHIN_MS);
  check(Boolean(ok), `${what} shows in tab B within ${SHOWS_WITHIN_MS} ms`, ok ? '' : 'not seen');
  return ok ? Date.now() - start : null;
}

const showPanel = (page, kind) => page.click(`#nav-stage-${kind}`);
const refusalOf = (page, selector) => page.evaluate((s) => {
  const field = document.querySelector(s);
  const note = document.getElementById(`${field.id}-refusal`);
  return { text: note ? note.textContent : '', invalid: field.getAttribute('aria-invalid') === 'true', value: field.value };
}, selector);
const switched = (page, id) => page.evaluate((i) => document.getElementById(i).getAttribute('aria-checked') === 'true', id);

async function run() {
  const { context, foreign } = await guardedContext(browser, { colorScheme: 'light', viewport: { width: 1280, height: 900 } }, origin);
  // Every text frame a page sends, with the page's own time.
  await context.addInitScript(() => {
    const send = WebSocket.prototype.send;
    window.__sentAt = [];
    WebSocket.prototype.send = function sendAndNote(data) {
      window.__sentAt.push([performance.now(), String(data)]);
      return send.call(this, data);
    };
  });
  const a = await openTab(context, 'A');
  const b = await openTab(context, 'B');

  // The table names every stage and key of the service's snapshot.
  const snapshot = b.socket.received.map((f) => f.message).find((m) => m.type === 'vantorel.params');
  const missing = [];
  for (const [kind, values] of Object.entries(snapshot || {})) {
    if (kind === 'type' || kind === 'chain') continue;
    const stage = STAGES.find((s) => s.kind === kind);
    if (!stage) { missing.push(kind); continue; }
    const keys = new Set([...stage.params.map((p) => p.key), ...(stage.splits ? ['splits', ...Array.from({ length: 8 }, (_, i) => `split${i}`)] : []),
      ...(stage.bands ? ['bands'] : []), ...(stage.sides ? stage.sides.names : [])]);
    for (const key of Object.keys(values)) if (!keys.has(key)) missing.push(`${kind}.${key}`);
    for (const band of values.bands || []) {
      for (const key of Object.keys(band)) if (key !== 'band' && !stage.bands.params.some((p) => p.key === key)) missing.push(`${kind}.bands.${key}`);
    }
  }
  check(Boolean(snapshot), 'the service sent a snapshot');
  same(missing, [], 'the parameter table covers every stage and key of the snapshot');
  same(STAGES.filter((s) => !(snapshot && s.kind in snapshot)).map((s) => s.kind), [], 'and names no stage the snapshot lacks');

  // A stage panel is built when first shown. Tab B has never opened the de-esser's: A moves its threshold and
  // its switch, and B's panel, opened only after B heard both, shows them at once (the snapshot B holds is
  // older than both changes).
  await showPanel(a.page, 'desser');
  const desserThreshold = numberIn(await valueText(a.page, 'desser-threshold_db')) === -30 ? -31 : -30;
  const desserOn = !(await switched(a.page, 'desser-enabled'));
  await a.page.fill('#desser-threshold_db-num', String(desserThreshold));
  await a.page.press('#desser-threshold_db-num', 'Enter');
  await a.page.click('#desser-enabled');
  const heard = (key, value) => b.socket.received.some((f) => f.message.type === 'vantorel.param.changed' && f.message.kind === 'desser' &&
    f.message.key === key && f.message.value === value);
  check(Boolean(await until(() => heard('threshold_db', desserThreshold) && heard('enabled', desserOn), SHOWS_WITHIN_MS)),
    'tab B hears the de-esser threshold and switch changed in A');
  const lateDesser = await b.page.evaluate(() => {
    const before = document.getElementById('desser-threshold_db') === null;
    document.getElementById('nav-stage-desser').click();
    return { before, threshold: document.getElementById('desser-threshold_db-value')?.textContent ?? null,
      on: document.getElementById('desser-enabled')?.getAttribute('aria-checked') ?? null };
  });
  same([lateDesser.before, numberIn(lateDesser.threshold), lateDesser.on], [true, desserThreshold, String(desserOn)],
    'the de-esser panel of tab B, built only when first opened after that, shows the new threshold and switch at once');

  // Glue ratio by keyboard in A: Home, three arrow steps and a Page Up (a tenth of 1..20).
  await showPanel(a.page, 'glue');
  await showPanel(b.page, 'glue');
  await a.page.focus('#glue-ratio');
  for (const key of ['Home', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'PageUp']) await a.page.keyboard.press(key);
  same(numberIn(await valueText(a.page, 'glue-ratio')), 3.2, 'Home, three arrows and Page Up move the glue ratio in A to 3.2');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === 3.2, 'the glue ratio');
  const ratioSent = sentOf(a.socket, (m) => m.type === 'vantorel.params.set' && m.key === 'ratio');
  same(ratioSent.at(-1) && { kind: ratioSent.at(-1).kind, value: ratioSent.at(-1).value }, { kind: 'glue', value: 3.2 }, 'A sent the ratio as "vantorel.params.set" for glue');
  await a.page.keyboard.press('End');
  same(numberIn(await valueText(a.page, 'glue-ratio')), 20, 'End goes to the top of the range');
  for (const key of ['Home', 'ArrowRight', 'PageUp', 'PageUp']) await a.page.keyboard.press(key);
  const ratioFinal = 4.9;
  same(numberIn(await valueText(a.page, 'glue-ratio')), ratioFinal, 'Home, an arrow and two Page Ups give 4.9');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === ratioFinal, 'the last glue ratio');

  // A stage switch (whichever way the active preset has it).
  const glueOn = !(await switched(a.page, 'glue-enabled'));
  const sentBeforeGlue = a.socket.sent.length; // the de-esser's switch went before
  await a.page.click('#glue-enabled');
  await showsIn(b.page, async () => (await switched(b.page, 'glue-enabled')) === glueOn, 'the glue switch');
  same(sentOf({ sent: a.socket.sent.slice(sentBeforeGlue) }, (m) => m.type === 'vantorel.enabled.set').map((m) => [m.kind, m.on]), [['glue', glueOn]],
    'A sent "vantorel.enabled.set" for glue');

  // A multiband-compressor band threshold, typed into its number entry.
  await showPanel(a.page, 'mbc');
  await showPanel(b.page, 'mbc');
  const threshold = numberIn(await valueText(a.page, 'mbc-b2-threshold_db')) === -30.5 ? -31.5 : -30.5;
  await a.page.fill('#mbc-b2-threshold_db-num', String(threshold));
  await a.page.press('#mbc-b2-threshold_db-num', 'Enter');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'mbc-b2-threshold_db')) === threshold, 'the mbc band 3 threshold');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.mbc.band.set').map((m) => [m.band, m.key, m.value]), [[2, 'threshold_db', threshold]], 'A sent "vantorel.mbc.band.set" for band 2');
  same(await b.page.evaluate(() => document.querySelector('#mbc-band_count')?.tagName), 'OUTPUT', 'the mbc band count is shown as a readout, not a control');
  check(/^\d+$/.test(await b.page.textContent('#mbc-band_count')), 'with its value', await b.page.textContent('#mbc-band_count'));

  // The mid/side compressor's side half.
  await showPanel(a.page, 'msc');
  await showPanel(b.page, 'msc');
  const sideRatio = numberIn(await valueText(a.page, 'msc-side-ratio')) === 6 ? 7 : 6;
  await a.page.fill('#msc-side-ratio-num', String(sideRatio));
  await a.page.press('#msc-side-ratio-num', 'Enter');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'msc-side-ratio')) === sideRatio, 'the msc side ratio');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.msc.side.set').map((m) => [m.side, m.key, m.value]), [[1, 'ratio', sideRatio]], 'A sent "vantorel.msc.side.set" for side 1');

  // All four reach the active bank in settings.json (written behind, about half a second later).
  const stored = await until(() => {
    const bank = activeBank();
    return bank && bank.glue && bank.glue.ratio === ratioFinal && bank.glue.enabled === glueOn &&
      bank.mbc.bands.find((x) => x.band === 2).threshold_db === threshold && bank.msc.side.ratio === sideRatio && bank;
  }, 5000);
  const bank = activeBank();
  check(Boolean(stored), 'the glue ratio and switch, the mbc band threshold and the msc side ratio reach the active bank in settings.json',
    bank ? JSON.stringify({ glue: bank.glue, mbc2: bank.mbc?.bands?.[2], side: bank.msc?.side }) : 'no bank');

  // A value out of range sent by someone else shows as the service stores it (clamped), not as sent.
  await a.page.evaluate(() => window.vantorel.send({ type: 'vantorel.params.set', kind: 'glue', key: 'ratio', value: 99 }));
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === 20, 'a ratio of 99 as the clamped 20');

  // "Revert to preset" puts the glue stage back to the active preset: B sees the ratio leave 20.
  await showPanel(a.page, 'glue');
  await a.page.click('#glue-revert');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.stage.reload').map((m) => m.kind), ['glue'], 'revert sends "vantorel.stage.reload" for glue');
  await showsIn(b.page, async () => { const r = numberIn(await valueText(b.page, 'glue-ratio')); return r !== null && r !== 20; }, 'the glue ratio of the preset');
  const presetRatio = numberIn(await valueText(b.page, 'glue-ratio'));
  check(Boolean(await until(async () => numberIn(await valueText(a.page, 'glue-ratio')) === presetRatio, SHOWS_WITHIN_MS)),
    'and tab A shows it too', await valueText(a.page, 'glue-ratio'));

  // Messages that differ by stage: the leveller is "agc"; an eq band's switch has its own message.
  await showPanel(a.page, 'agc_r128');
  const agcOn = !(await switched(a.page, 'agc_r128-enabled'));
  await a.page.click('#agc_r128-enabled');
  await showPanel(a.page, 'eq');
  const eqBandOn = !(await switched(a.page, 'eq-b1-enabled'));
  await a.page.click('#eq-b1-enabled');
  const eqGain = numberIn(await valueText(a.page, 'eq-b1-gain_db')) === 3 ? 4 : 3;
  await a.page.fill('#eq-b1-gain_db-num', String(eqGain));
  await a.page.press('#eq-b1-gain_db-num', 'Enter');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.enabled.set').map((m) => [m.kind, m.on]).slice(-1), [['agc', agcOn]], 'the leveller switch is sent with kind "agc"');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.eq.band.enabled.set').map((m) => [m.band, m.on]), [[1, eqBandOn]], 'an eq band switch goes through "vantorel.eq.band.enabled.set"');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.eq.band.set').map((m) => [m.band, m.key, m.value]), [[1, 'gain_db', eqGain]], 'an eq band key through "vantorel.eq.band.set"');
  same(sentOf(a.socket, (m) => m.type === 'vantorel.params.set' && ['eq', 'dyneq', 'msc', 'agc_r128'].includes(m.kind)), [], 'never "vantorel.params.set" for eq, dyneq, msc, nor kind "agc_r128"');
  await showPanel(b.page, 'agc_r128');
  await showPanel(b.page, 'eq');
  await showsIn(b.page, async () => (await switched(b.page, 'agc_r128-enabled')) === agcOn && (await switched(b.page, 'eq-b1-enabled')) === eqBandOn &&
    numberIn(await valueText(b.page, 'eq-b1-gain_db')) === eqGain, 'the leveller and eq band switches and the eq gain');

  // An automatic-gain split moved past its neighbour: the service pushes it, and both tabs show the push.
  await showPanel(a.page, 'mbagc');
  await showPanel(b.page, 'mbagc');
  // The splits at known values first (set from the top down, so none pushes another), then split 1
  // (index 0) set past split 2: split 2 is pushed to 5 % above it.
  await a.page.evaluate(() => [12000, 8000, 4000, 2000, 1000, 500, 200, 80].forEach((value, i) =>
    window.vantorel.send({ type: 'vantorel.params.set', kind: 'mbagc', key: `split${7 - i}`, value })));
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'mbagc-split0')) === 80 && numberIn(await valueText(b.page, 'mbagc-split7')) === 12000, 'splits at 80 to 12000 Hz');
  const split1Before = numberIn(await valueText(a.page, 'mbagc-split1'));
  const split0 = 300;
  const pushed = 315;
  await a.page.fill('#mbagc-split0-num', String(split0));
  await a.page.press('#mbagc-split0-num', 'Enter');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'mbagc-split0')) === split0 && numberIn(await valueText(b.page, 'mbagc-split1')) === pushed,
    `split 1 moved to ${split0} Hz and split 2 pushed from ${split1Before} to ${pushed} Hz`);
  check(Boolean(await until(async () => numberIn(await valueText(a.page, 'mbagc-split1')) === pushed, SHOWS_WITHIN_MS)),
    'tab A shows the pushed split too', `now ${await valueText(a.page, 'mbagc-split1')}`);

  // Live values: the automatic gain's trims come with every tick; the automatic EQ's measured levels only
  // with a snapshot, which its panel asks for while it is shown.
  await showsIn(b.page, async () => /\d/.test((await b.page.textContent('#mbagc-b0-trim_db')) || ''), 'the live trim of mbagc band 1');
  const asked = b.socket.sent.filter((f) => f.message.type === 'vantorel.params.snapshot.request').length;
  await showPanel(b.page, 'autoeq');
  const polled = await until(() => b.socket.sent.filter((f) => f.message.type === 'vantorel.params.snapshot.request').length >= asked + 2, 3000);
  check(Boolean(polled), 'the autoeq panel asks for a snapshot when shown and again 2 s later');
  check(/\d/.test((await b.page.textContent('#autoeq-makeup_db')) || '') && /\d/.test((await b.page.textContent('#autoeq-b0-measured_rel_db')) || ''),
    'it shows the makeup and the measured levels');
  const snapshotsBefore = b.socket.received.filter((f) => f.message.type === 'vantorel.params').length;
  await b.page.click('#autoeq-learn');
  same(sentOf(b.socket, (m) => m.type === 'vantorel.autoeq.learn').length, 1, '"learn" sends "vantorel.autoeq.learn"');
  check(Boolean(await until(() => b.socket.received.filter((f) => f.message.type === 'vantorel.params').length > snapshotsBefore, SHOWS_WITHIN_MS)),
    'and the service answers with a snapshot');
  await showPanel(b.page, 'mbagc');
  const afterHide = b.socket.sent.length;

  // A drag: at most one message per 50 ms, and the last one carries where the slider stopped.
  // A headless browser runs animation frames only in the tab in front.
  await a.page.bringToFront();
  await showPanel(a.page, 'glue');
  await a.page.locator('#glue-threshold_db').scrollIntoViewIfNeeded();
  const box = await a.page.locator('#glue-threshold_db').boundingBox();
  const dragFrom = a.socket.sent.length;
  const pageSentFrom = await a.page.evaluate(() => window.__sentAt.length);
  await a.page.mouse.move(box.x + 4, box.y + box.height / 2);
  await a.page.mouse.down();
  for (let i = 1; i <= 40; i++) {
    await a.page.mouse.move(box.x + 4 + ((box.width - 8) * i) / 40, box.y + box.height / 2);
    await a.page.evaluate(() => new Promise((r) => requestAnimationFrame(r))); // about one move per frame
  }
  await a.page.mouse.up();
  const shownInA = numberIn(await valueText(a.page, 'glue-threshold_db'));
  const dragSent = await until(() => {
    const frames = a.socket.sent.slice(dragFrom).map((f) => ({ at: f.at, ...f.message })).filter((m) => m.type === 'vantorel.params.set' && m.key === 'threshold_db');
    return frames.length && frames.at(-1).value === shownInA && frames;
  }, 1000);
  check(Boolean(dragSent), 'the drag ends with the value where the slider stopped', JSON.stringify({ shownInA, sent: a.socket.sent.slice(dragFrom).map((f) => f.message.value) }));
  // The spacing as the page sent them (its own clock), the count as the socket carried them.
  const sentTimes = await a.page.evaluate((from) => window.__sentAt.slice(from)
    .filter(([, d]) => d.includes('"kind":"glue"') && d.includes('"threshold_db"')).map(([at]) => at), pageSentFrom);
  if (dragSent) {
    const gaps = sentTimes.slice(1).map((at, i) => Math.round(at - sentTimes[i]));
    const span = sentTimes.at(-1) - sentTimes[0];
    same(sentTimes.length, dragSent.length, 'the page sent as many drag messages as the socket carried');
    check(gaps.every((g) => g >= 49), 'no two drag messages closer than 50 ms', JSON.stringify(gaps));
    check(dragSent.length >= 5 && dragSent.length <= span / 50 + 2, `the 40 moves became ${dragSent.length} messages over ${Math.round(span)} ms`);
  }
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-threshold_db')) === shownInA, 'the dragged threshold');

  // A control held by the operator keeps its value while the service reports others: B changes that very
  // key and pushes splits (a snapshot to everyone); A's held slider stays, the rest of A follows.
  await showPanel(a.page, 'autoeq');
  await a.page.locator('#autoeq-b0-target_rel_db').scrollIntoViewIfNeeded();
  const held = await a.page.locator('#autoeq-b0-target_rel_db').boundingBox();
  await a.page.mouse.move(held.x + held.width * 0.8, held.y + held.height / 2);
  await a.page.mouse.down();
  const heldValue = numberIn(await valueText(a.page, 'autoeq-b0-target_rel_db'));
  const pushTo = numberIn(await valueText(a.page, 'mbagc-split2')); // split 2 set onto split 3 pushes split 3
  await b.page.evaluate((v) => {
    window.vantorel.send({ type: 'vantorel.autoeq.band.set', band: 0, key: 'target_rel_db', value: -40 });
    window.vantorel.send({ type: 'vantorel.params.set', kind: 'mbagc', key: 'split1', value: v });
  }, pushTo);
  check(Boolean(await until(async () => numberIn(await valueText(a.page, 'mbagc-split2')) === Math.round(pushTo * 1.05), SHOWS_WITHIN_MS)),
    'while A holds a slider, a snapshot still updates its other controls');
  same(numberIn(await valueText(a.page, 'autoeq-b0-target_rel_db')), heldValue, 'and the held slider keeps the operator\'s value');
  await a.page.mouse.up();
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'autoeq-b0-target_rel_db')) === heldValue, 'after the release, the held value');

  const numbersFrom = Date.now();
  await germanNumbers(a, b);
  await entryRefusals(a);
  const otherPanelsFrom = Date.now();
  await panelNumbers(b);
  const reconnectFrom = Date.now();
  await reconnectKeepsTheTypedValue(context, b);
  await aChangeMadeMeanwhileIsNotUndone(context, b);
  console.log(`numbers took ${otherPanelsFrom - numbersFrom} ms in the stages, ${reconnectFrom - otherPanelsFrom} ms in the other panels; ` +
    `the reconnects ${Date.now() - reconnectFrom} ms`);

  // Solo: a band of A soloed shows the banner in both tabs; closing A clears it in B.
  await b.page.bringToFront();
  await showPanel(a.page, 'mbc');
  await a.page.click('#mbc-b3-solo');
  const bannerShown = (page) => page.evaluate(() => {
    const e = document.getElementById('solo-banner');
    return e && !e.hidden && e.textContent.length > 0 && e.textContent;
  });
  const bannerA = await until(() => bannerShown(a.page), SHOWS_WITHIN_MS);
  check(Boolean(bannerA), 'the solo banner shows in tab A', String(bannerA));
  await showsIn(b.page, async () => (await bannerShown(b.page)) && b.page.evaluate(() => document.getElementById('mbc-b3-solo').getAttribute('aria-pressed') === 'true'), 'the solo banner and the pressed solo button');
  const bannerText = await bannerShown(b.page);
  check(bannerText && bannerText.includes('4'), 'the banner names the band', String(bannerText));
  await showPanel(b.page, 'mbc');
  await b.page.screenshot({ path: path.join(shots, 'solo-banner.png') });
  same(a.errors, [], 'no script errors in tab A');
  await a.page.close();
  await showsIn(b.page, async () => !(await bannerShown(b.page)), 'closing the owning tab clears the solo banner, which');

  // Every stage panel: a screenshot of each; axe-core once over all of them shown together (one run of it
  // costs about as much as a whole page); keyboard walks through two of them.
  same(b.socket.sent.slice(afterHide).filter((f) => f.message.type === 'vantorel.params.snapshot.request').length, 0,
    'the autoeq panel stopped asking once it was hidden');
  const panelsFrom = Date.now();
  console.log(`changes and solo took ${panelsFrom - started} ms`);
  for (const stage of STAGES) {
    await showPanel(b.page, stage.kind);
    const panel = b.page.locator(`#panel-stage-${stage.kind}`);
    await panel.waitFor({ state: 'visible', timeout: bound });
    // Meters are drawn only on screen: the picture waits for the stage's first drawn row.
    if (await b.page.$(`#h-stage-${stage.kind}`)) {
      check(Boolean(await until(() => b.page.evaluate((k) => document.querySelector(`#panel-stage-${k} [data-meter]`).textContent !== '—', stage.kind), SHOWS_WITHIN_MS)),
        `the ${stage.kind} panel draws its meters`);
    }
    await panel.screenshot({ path: path.join(shots, `stage-${stage.kind}.png`) });
  }
  await b.page.evaluate(() => { for (const s of document.querySelectorAll('section[id^="panel-stage-"]')) s.hidden = false; });
  await axeCheck(b.page, `the ${STAGES.length} stage panels, all shown`);
  await b.page.evaluate(() => { for (const s of document.querySelectorAll('section[id^="panel-stage-"]')) s.hidden = s.id !== 'panel-stage-brickwall'; });
  console.log(`screenshots and axe-core of ${STAGES.length} panels took ${Date.now() - panelsFrom} ms`);
  for (const kind of ['glue', 'msc']) {
    await showPanel(b.page, kind);
    await keyboardCheck(b.page, `the ${kind} panel`);
  }
  same(b.errors, [], 'no script errors in tab B');
  const englishFrom = Date.now();
  await englishNumbers(context);
  console.log(`the English numbers took ${Date.now() - englishFrom} ms`);
  same(foreign, [], 'nothing is fetched from elsewhere');
  await context.close();
}

// Types a text into an entry and confirms it with Enter; what the tab sent of the key since, and the note
// beside the field. A value the entry takes goes out through the controls' 50 ms throttle: it is waited
// for; where nothing is to go out, a ping sent after the throttle's interval shows that nothing did.
async function typeInto(tab, id, typed, pick, sends = false) {
  const at = tab.socket.sent.length;
  await tab.page.fill(`#${id}-num`, typed);
  await tab.page.press(`#${id}-num`, 'Enter');
  const picked = () => sentOf({ sent: tab.socket.sent.slice(at) }, pick).map((m) => m.value);
  if (sends) {
    await until(() => picked().length > 0, 5000);
  } else {
    await tab.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 60)).then(() => window.vantorel.send({ type: 'ping' })));
    await until(() => tab.socket.sent.slice(at).some((f) => f.message.type === 'ping'));
  }
  return { sent: picked(), ...(await refusalOf(tab.page, `#${id}-num`)) };
}

// Numbers as the page's language writes them, here German (the seeded language): a decimal comma and a point
// grouping thousands; a point that cannot group thousands is a decimal point too. Each text goes out as the
// number it means (the glue release takes 1 to 5000 ms) and shows in both tabs as German writes it; "1,000"
// in a key of whole milliseconds (or hertz) is refused as ambiguous; the entry shows the value on air with
// its own digits. (Consecutive values differ: an equal one is not resent.)
async function germanNumbers(a, b) {
  await showPanel(a.page, 'glue');
  await showPanel(b.page, 'glue');
  const release = (m) => m.type === 'vantorel.params.set' && m.kind === 'glue' && m.key === 'release_ms';
  const cases = [
    ['0.5e0', null], ['2,5,1', null], ['zwei', null], ['1,000.5', null],
    ['2,5', 2.5, '2,5'], ['1.000,5', 1000.5, '1000,5'], ['2.5', 2.5, '2,5'], ['1,000', null], ['1.000', 1000, '1000'],
  ];
  for (const [typed, meant, written] of cases) {
    const got = await typeInto(a, 'glue-release_ms', typed, release, meant !== null);
    if (meant === null) {
      check(got.invalid && got.text.includes(typed) && got.value === typed && got.sent.length === 0,
        `German: "${typed}" is refused beside the entry, which keeps it, and nothing is sent`, JSON.stringify(got));
      continue;
    }
    same(got.sent, [meant], `German: "${typed}" in the glue release sends ${meant}`);
    same([got.value, got.text, await valueText(a.page, 'glue-release_ms')], [written, '', `${written} ms`], `and tab A shows it as ${written} ms`);
    await showsIn(b.page, async () => (await valueText(b.page, 'glue-release_ms')) === `${written} ms`, `the release of ${written} ms`);
  }
  // A value on air with more digits than the key's step is shown with them, not rounded to the step. The
  // entry confirmed with Enter keeps the focus: the value another tab sets shows beside it at once, and in
  // it once it is left.
  same(await a.page.evaluate(() => document.activeElement?.id), 'glue-release_ms-num', 'the entry keeps the focus after Enter');
  await b.page.evaluate(() => window.vantorel.send({ type: 'vantorel.params.set', kind: 'glue', key: 'release_ms', value: 12.5 }));
  check(Boolean(await until(async () => (await valueText(a.page, 'glue-release_ms')) === '12,5 ms', SHOWS_WITHIN_MS)),
    'a release of 12.5 ms on air shows as 12,5 ms, not 13', await valueText(a.page, 'glue-release_ms'));
  await a.page.evaluate(() => document.activeElement?.blur());
  same(await a.page.inputValue('#glue-release_ms-num'), '12,5', 'and the entry shows it once it is left');
  // A band's frequency counts whole hertz too: "12,000" puts no 12 Hz shelf on air, it is refused and the
  // frequency on air stays.
  await showPanel(a.page, 'eq');
  const frequency = (m) => m.type === 'vantorel.eq.band.set' && m.band === 3 && m.key === 'freq';
  const frequencyBefore = await valueText(a.page, 'eq-b3-freq');
  const twelve = await typeInto(a, 'eq-b3-freq', '12,000', frequency);
  check(twelve.invalid && twelve.text.includes('12,000') && twelve.sent.length === 0,
    'German: "12,000" as an EQ band\'s frequency is refused beside the entry, and nothing is sent', JSON.stringify(twelve));
  same(await valueText(a.page, 'eq-b3-freq'), frequencyBefore, 'and the frequency on air stays');
  await a.page.fill('#eq-b3-freq-num', '');
  await a.page.press('#eq-b3-freq-num', 'Enter');
}

// An entry refuses what the form fields refuse, with their note: a value outside the key's range and, for a
// key that counts (the de-hum harmonics, 0 to 3), a number that is not whole; nothing is sent and the value
// on air stays. The note goes as soon as the text it refused is changed.
async function entryRefusals(a) {
  await showPanel(a.page, 'glue');
  const ratioBefore = numberIn(await valueText(a.page, 'glue-ratio'));
  const releaseBefore = await valueText(a.page, 'glue-release_ms');
  const glue = (m) => m.type === 'vantorel.params.set' && m.kind === 'glue';
  for (const [id, typed, words] of [['glue-ratio', '99', ['1', '20']], ['glue-release_ms', '9999999', ['1', '5000']],
    ['glue-release_ms', '-5', ['1', '5000']]]) {
    const got = await typeInto(a, id, typed, glue);
    check(got.invalid && got.text.includes(typed) && words.every((w) => got.text.includes(w)) && got.value === typed,
      `"${typed}" in ${id} is refused with the range`, JSON.stringify(got));
    same(got.sent, [], `nothing is sent for "${typed}" in ${id}`);
  }
  same(numberIn(await valueText(a.page, 'glue-ratio')), ratioBefore, 'the ratio on air stays');
  same(await valueText(a.page, 'glue-release_ms'), releaseBefore, 'and so does the release');
  await a.page.fill('#glue-release_ms-num', '12');
  same((await refusalOf(a.page, '#glue-release_ms-num')).text, '', 'the note goes as soon as the text is changed');
  await a.page.fill('#glue-release_ms-num', releaseBefore.replace(' ms', ''));
  await a.page.press('#glue-release_ms-num', 'Enter');

  await showPanel(a.page, 'dehum');
  const dehum = (m) => m.type === 'vantorel.params.set' && m.kind === 'dehum' && m.key === 'harmonics';
  const harmonicsBefore = await valueText(a.page, 'dehum-harmonics');
  for (const typed of ['2,5', '0,5']) {
    const got = await typeInto(a, 'dehum-harmonics', typed, dehum);
    check(got.invalid && got.text.includes(typed) && got.value === typed && got.sent.length === 0,
      `"${typed}" in the de-hum harmonics is refused as no whole number, and nothing is sent`, JSON.stringify(got));
  }
  const seven = await typeInto(a, 'dehum-harmonics', '7', dehum);
  check(seven.invalid && seven.text.includes('3') && seven.sent.length === 0, '"7" harmonics are refused with the range 0 to 3', JSON.stringify(seven));
  same(await valueText(a.page, 'dehum-harmonics'), harmonicsBefore, 'the harmonics on air stay');
  const two = await typeInto(a, 'dehum-harmonics', harmonicsBefore === '2' ? '1' : '2', dehum, true);
  same([two.invalid, two.sent.length], [false, 1], 'a whole number in range goes out and the note is gone');
}

// The same in English: a decimal point and a comma grouping thousands. A whole-number field refuses the
// language's own decimal mark before exactly three digits ("8.000" in English) as ambiguous.
async function englishNumbers(context) {
  await context.request.put(new URL('/api/config', base).href, { data: { 'ui.lang': 'en' } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const sockets = watchSockets(page);
  await page.goto(base);
  await until(async () => (await view(page)) === 'application');
  same(await page.evaluate(() => document.documentElement.lang), 'en', 'the page is in English');
  await showPanel(page, 'glue');
  check(Boolean(await until(async () => numberIn(await valueText(page, 'glue-release_ms')) !== null)), 'tab E shows the glue release');
  const tab = { page, socket: await until(() => sockets[0]) };
  const release = (m) => m.type === 'vantorel.params.set' && m.kind === 'glue' && m.key === 'release_ms';
  for (const [typed, meant, written] of [['1.000,5', null], ['2,5', 2.5, '2.5'], ['1,000', 1000, '1000'], ['1.000', null],
    ['2.5', 2.5, '2.5'], ['1,000.5', 1000.5, '1000.5']]) {
    const got = await typeInto(tab, 'glue-release_ms', typed, release, meant !== null);
    if (meant === null) {
      check(got.invalid && got.text.includes(typed) && got.sent.length === 0, `English: "${typed}" is refused beside the entry`, JSON.stringify(got));
      continue;
    }
    same(got.sent, [meant], `English: "${typed}" in the glue release sends ${meant}`);
    same(await valueText(page, 'glue-release_ms'), `${written} ms`, `and shows as ${written} ms`);
  }
  // A port: "8.000" is eight with three decimals to an English reader and eight thousand to a German one.
  await page.click('#nav-streams');
  await page.click('#stream-1-edit');
  for (const [typed, port] of [['8.000', null], ['8,000', 8000]]) {
    const at = tab.socket.sent.length;
    await page.fill('#stream-port', typed);
    await page.click('#stream-save');
    await page.evaluate(() => window.vantorel.send({ type: 'ping' }));
    await until(() => tab.socket.sent.slice(at).some((f) => f.message.type === 'ping'));
    const sent = tab.socket.sent.slice(at).find((f) => f.message.type === 'vantorel.stream.set');
    const note = (await refusalOf(page, '#stream-port')).text;
    if (port === null) check(!sent && note.includes(typed) && note.includes('8000'), `English: "${typed}" as a port is refused as ambiguous`, note);
    else same(sent && sent.message.config.port, port, `English: "${typed}" as a port is ${port}`);
  }
  same(errors, [], 'no script errors in tab E');
  await page.close();
  await context.request.put(new URL('/api/config', base).href, { data: { 'ui.lang': 'de' } });
}

// The other panels' number fields are text fields read the same way: none is a browser number field, and
// a decimal comma where a whole number is asked (or "8,000", which is 8 to some and 8000 to others), a
// number outside the field's range or no number where one is needed (an empty UDP port) is refused beside
// the field, the text kept and nothing sent; "8.000" is the port 8000 on a German page.
async function panelNumbers(b) {
  const page = b.page;
  await page.bringToFront(); // pointer actions in a tab behind another wait for its animation frames
  // Every panel but the stages' (whose entries are the one slider widget checked above) is built.
  const ids = await page.evaluate(() => [...document.querySelectorAll('.nav-item')].map((n) => n.id).filter((id) => !id.startsWith('nav-stage-')));
  for (const id of ids) await page.evaluate((i) => document.getElementById(i).click(), id);
  same(await page.evaluate(() => document.querySelectorAll('input[type="number"]').length), 0, `none of the ${ids.length} panels has a browser number field`);
  const audits = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/param-audit') audits.push(r.url()); });
  const cases = [
    { panel: 'streams', field: '#stream-port', typed: '80,5', act: '#stream-save', sends: 'vantorel.stream.set', prepare: '#stream-1-edit' },
    { panel: 'streams', field: '#stream-port', typed: '8,000', act: '#stream-save', sends: 'vantorel.stream.set' },
    { panel: 'title', field: '#title-udp-port', typed: '9,154', act: '#title-sources-save', sends: 'vantorel.metadata.config.set' },
    { panel: 'title', field: '#title-file-poll', typed: '1,5', act: '#title-sources-save', sends: 'vantorel.metadata.config.set' },
    { panel: 'devices', field: '#dev-buffer', typed: '2,5', act: '#dev-buffer-apply', sends: 'vantorel.buffer.set', note: '#dev-buffer-error' },
    { panel: 'devices', field: '#dev-buffer', typed: '1,024', act: '#dev-buffer-apply', sends: 'vantorel.buffer.set', note: '#dev-buffer-error' },
    { panel: 'audit', field: '#audit-limit', typed: '2,5', act: '#audit-show', requests: true },
    // Outside their ranges, as the browser's number fields refused them.
    { panel: 'audit', field: '#audit-limit', typed: '0', act: '#audit-show', requests: true },
    { panel: 'title', field: '#title-file-poll', typed: '50', act: '#title-sources-save', sends: 'vantorel.metadata.config.set' },
    { panel: 'title', field: '#title-udp-port', typed: '', act: '#title-sources-save', sends: 'vantorel.metadata.config.set' },
  ];
  let shown = '';
  for (const c of cases) {
    if (c.panel !== shown) {
      const shownBefore = audits.length;
      await page.click(`#nav-${c.panel}`);
      shown = c.panel;
      // The change log asks for its rows when shown: that request is not the one looked for.
      if (c.requests) check(Boolean(await until(() => audits.length > shownBefore)), 'the change log asks for its rows when shown');
    }
    if (c.prepare) await page.click(c.prepare);
    const at = b.socket.sent.length;
    const auditsBefore = audits.length;
    await page.fill(c.field, c.typed);
    await page.click(c.act);
    const note = c.note ? await text(page, c.note) : (await refusalOf(page, c.field)).text;
    check(Boolean(note) && note.includes(c.typed), `${c.panel}: "${c.typed}" in ${c.field} is refused beside it`, String(note));
    same(await page.inputValue(c.field), c.typed, `${c.panel}: the field keeps "${c.typed}"`);
    await page.evaluate(() => window.vantorel.send({ type: 'ping' }));
    await until(() => b.socket.sent.slice(at).some((f) => f.message.type === 'ping'));
    if (c.sends) same(b.socket.sent.slice(at).filter((f) => f.message.type === c.sends).length, 0, `${c.panel}: nothing is sent`);
    if (c.requests) same(audits.length, auditsBefore, `${c.panel}: nothing is asked of the service`);
  }
  await page.click('#nav-streams');
  const at = b.socket.sent.length;
  await page.fill('#stream-port', '8.000');
  await page.click('#stream-save');
  const saved = await until(() => b.socket.sent.slice(at).find((f) => f.message.type === 'vantorel.stream.set'));
  same(saved && saved.message.config.port, 8000, 'streams: "8.000" as a port is 8000 on a German page');
}

// A value typed into a stage's entry but not confirmed when the channel drops (the field is disabled and
// loses the focus) goes out once the channel is back, before the page asks for the service's state, and
// the entry has the focus again.
async function reconnectKeepsTheTypedValue(context, b) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.dismiss());
  const routed = { current: null };
  await page.routeWebSocket(/\/ws$/, (ws) => {
    routed.current = ws;
    ws.connectToServer();
  });
  const sockets = watchSockets(page);
  await page.goto(base);
  await until(async () => (await view(page)) === 'application');
  await showPanel(page, 'glue');
  check(Boolean(await until(async () => numberIn(await valueText(page, 'glue-ratio')) !== null)), 'tab C shows the glue ratio');
  await page.click('#glue-ratio-num');
  await page.fill('#glue-ratio-num', '6,5');
  routed.current.close({ code: 1001 });
  check(Boolean(await until(() => page.evaluate(() => !document.getElementById('banner').hidden))), 'tab C shows that the channel is down');
  same(await page.isDisabled('#glue-ratio-num'), true, 'its entry is disabled meanwhile');
  const back = await until(async () => sockets.length >= 2 && (await page.evaluate(() => document.getElementById('banner').hidden)), 15000);
  check(Boolean(back), 'tab C reconnects');
  // What it was changed from is still on air: it goes out once the service's parameters say so.
  const sentAgain = await until(() => {
    const sent = sockets.at(-1).sent;
    const asked = sent.findIndex((f) => f.message.type === 'vantorel.params.snapshot.request');
    const value = sent.findIndex((f) => f.message.type === 'vantorel.params.set');
    return value >= 0 && { asked, value, message: sent[value].message };
  });
  check(Boolean(sentAgain) && sentAgain.asked >= 0 && sentAgain.asked < sentAgain.value &&
    sentAgain.message.key === 'ratio' && sentAgain.message.value === 6.5,
  'the typed 6.5 goes out on the new channel once the parameters were asked for', JSON.stringify(sentAgain));
  same([await page.inputValue('#glue-ratio-num'), numberIn(await valueText(page, 'glue-ratio'))], ['6,5', 6.5], 'tab C shows 6,5:1');
  same(await page.evaluate(() => document.activeElement.id), 'glue-ratio-num', 'and the entry has the focus again');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === 6.5, 'the ratio typed before the drop');
  same(errors, [], 'no script errors in tab C');
  await page.close();
}

// A value typed before a drop is not sent after the reconnect when another tab changed that value while
// this one was away: the field shows the value on air with a note, and the other tab's value stays. While
// the channel is down, the live figures are marked stale.
async function aChangeMadeMeanwhileIsNotUndone(context, b) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.dismiss());
  const routed = { current: null, refused: false };
  await page.routeWebSocket(/\/ws$/, (ws) => {
    if (routed.refused) {
      ws.close({ code: 1001 });
      return;
    }
    routed.current = ws;
    ws.connectToServer();
  });
  const sockets = watchSockets(page);
  await page.goto(base);
  await until(async () => (await view(page)) === 'application');
  await showPanel(page, 'glue');
  const before = await until(async () => numberIn(await valueText(page, 'glue-ratio')));
  check(before !== null, 'tab D shows the glue ratio');
  const meanwhile = before === 3 ? 4 : 3;
  // A value other than the one on air (typing that one again changes nothing, so nothing is to go out).
  const typed = before === 6.5 ? '5,5' : '6,5';
  await page.click('#glue-ratio-num');
  await page.fill('#glue-ratio-num', typed);
  routed.refused = true;
  routed.current.close({ code: 1001 });
  check(Boolean(await until(() => page.evaluate(() => !document.getElementById('banner').hidden))), 'tab D shows that the channel is down');
  const stale = await page.evaluate(() => ({ channel: document.querySelector('main').dataset.channel,
    meters: getComputedStyle(document.querySelector('#panel-stage-glue .live')).opacity }));
  same(stale, { channel: 'down', meters: '0.5' }, 'and marks its live figures stale');
  await showPanel(b.page, 'glue');
  await b.page.fill('#glue-ratio-num', String(meanwhile));
  await b.page.press('#glue-ratio-num', 'Enter');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === meanwhile, `the ratio ${meanwhile}:1 set while tab D is away`);
  const socketsBefore = sockets.length;
  routed.refused = false;
  const back = await until(async () => sockets.length > socketsBefore && (await page.evaluate(() => document.getElementById('banner').hidden)), 20000);
  check(Boolean(back), 'tab D reconnects');
  const shown = await until(async () => numberIn(await valueText(page, 'glue-ratio')) === meanwhile &&
    (await page.evaluate(() => document.getElementById('glue-ratio-not-sent')?.textContent || '')));
  check(Boolean(shown) && shown.includes(typed) && shown.includes(`${meanwhile},0`), `tab D shows the ratio on air and says its ${typed} was not sent`, String(shown));
  same(await page.inputValue('#glue-ratio-num'), `${meanwhile},0`, 'its entry too');
  same(await page.evaluate(() => document.querySelector('main').dataset.channel), 'up', 'and its figures are current again');
  await page.evaluate(() => window.vantorel.send({ type: 'ping' }));
  await until(() => sockets.at(-1).sent.some((f) => f.message.type === 'ping'));
  same(sockets.at(-1).sent.filter((f) => f.message.type === 'vantorel.params.set').length, 0, 'tab D sent nothing over it');
  same(numberIn(await valueText(b.page, 'glue-ratio')), meanwhile, 'and tab B still shows the other tab\'s ratio');
  same(errors, [], 'no script errors in tab D');
  await page.close();
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const origin = new URL(base).origin;
const started = Date.now();
try {
  await run();
} catch (error) {
  check(false, 'the run completes', error.stack || String(error));
} finally {
  await browser.close();
}
console.log(`took ${Date.now() - started} ms (bound per wait ${bound} ms)`);
process.exit(failureCount() ? 1 : 0);
