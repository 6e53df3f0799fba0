// The stage panels in headless Chromium against a running service, with two tabs (A and B) of the machine
// itself:
//   node web-stages.mjs <base URL> <screenshot folder> <settings.json of the service>
// Changes made in A (glue ratio by keyboard, a stage switch, a multiband-compressor band threshold, a
// mid/side side) show in B and reach the active bank in settings.json; an automatic-gain split moved past
// its neighbour shows the pushed splits in both; a drag sends at most one message per 50 ms and ends with
// its last value; a band solo shows the "on air" banner in both tabs until the owning tab closes; every
// stage panel passes axe-core and is photographed. A number typed with a decimal comma is read as the
// decimal it is in a stage's entry, and refused beside the field (its text kept, nothing sent) where it
// cannot be read one way or is no whole number where one is asked, in every panel field that takes numbers;
// a value typed and not confirmed when the channel drops goes out once it is back. Prints one line per check
// and exits non-zero when any failed. Every wait has a bound; nothing waits for a fixed time.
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
const numberIn = (t) => (t && /[−-]?\d+(\.\d+)?/.test(t) ? parseFloat(t.match(/[−-]?\d+(\.\d+)?/)[0].replace('−', '-')) : null);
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
  await decimalComma(a, b);
  const otherPanelsFrom = Date.now();
  await panelNumbers(b);
  const reconnectFrom = Date.now();
  await reconnectKeepsTheTypedValue(context, b);
  console.log(`decimal commas took ${otherPanelsFrom - numbersFrom} ms in a stage, ${reconnectFrom - otherPanelsFrom} ms in the other panels; ` +
    `the reconnect ${Date.now() - reconnectFrom} ms`);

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
  same(foreign, [], 'nothing is fetched from elsewhere');
  await context.close();
}

// A stage's entry reads a decimal comma as the decimal mark: "2,5" is a ratio of 2.5:1 (a browser's own
// number field made it 25, clamped to 20). A text it cannot read one way is refused beside the field and
// stays there to be mended; nothing is sent for it.
async function decimalComma(a, b) {
  await showPanel(a.page, 'glue');
  await showPanel(b.page, 'glue');
  let at = a.socket.sent.length;
  await a.page.fill('#glue-ratio-num', '2,5');
  await a.page.press('#glue-ratio-num', 'Enter');
  same(numberIn(await valueText(a.page, 'glue-ratio')), 2.5, '"2,5" typed into the glue ratio sets 2.5:1 in tab A');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === 2.5, 'the ratio 2.5:1');
  same(sentOf({ sent: a.socket.sent.slice(at) }, (m) => m.type === 'vantorel.params.set' && m.key === 'ratio').map((m) => m.value), [2.5],
    'A sent 2.5 once');
  for (const typed of ['1,500', '2,5,1', '2.5e1', 'zwei', '2,5:1']) {
    at = a.socket.sent.length;
    await a.page.fill('#glue-ratio-num', typed);
    await a.page.press('#glue-ratio-num', 'Enter');
    const shown = await refusalOf(a.page, '#glue-ratio-num');
    check(shown.invalid && shown.text.includes(typed) && shown.value === typed, `"${typed}" is refused beside the entry, which keeps it`, JSON.stringify(shown));
    same(numberIn(await valueText(a.page, 'glue-ratio')), 2.5, `and the ratio stays 2.5:1 ("${typed}")`);
    await a.page.evaluate(() => window.vantorel.send({ type: 'ping' }));
    await until(() => a.socket.sent.slice(at).some((f) => f.message.type === 'ping'));
    same(a.socket.sent.slice(at).filter((f) => f.message.type === 'vantorel.params.set').length, 0, `nothing is sent for "${typed}"`);
  }
  await a.page.fill('#glue-ratio-num', '3,5');
  await a.page.press('#glue-ratio-num', 'Enter');
  const mended = await refusalOf(a.page, '#glue-ratio-num');
  check(!mended.invalid && mended.text === '' && mended.value === '3.5', 'a mended text clears the note', JSON.stringify(mended));
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === 3.5, 'the mended ratio 3.5:1');
}

// The other panels' number fields are text fields read the same way: none is a browser number field, and
// a decimal comma where a whole number is asked (or "8,000", which is 8 to some and 8000 to others), or a
// number outside the field's range, is refused beside the field, the text kept and nothing sent.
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
  const first = await until(() => sockets.at(-1).sent.find((f) => f.message.type !== 'ping'));
  same(first && [first.message.type, first.message.key, first.message.value], ['vantorel.params.set', 'ratio', 6.5],
    'the typed 6.5 is the first thing sent on the new channel');
  same([await page.inputValue('#glue-ratio-num'), numberIn(await valueText(page, 'glue-ratio'))], ['6.5', 6.5], 'tab C shows 6.5:1');
  same(await page.evaluate(() => document.activeElement.id), 'glue-ratio-num', 'and the entry has the focus again');
  await showsIn(b.page, async () => numberIn(await valueText(b.page, 'glue-ratio')) === 6.5, 'the ratio typed before the drop');
  same(errors, [], 'no script errors in tab C');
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
