// The browser application in headless Chromium (Debian's, driven by playwright-core) against a running
// service. One phase per run, chosen by the first argument:
//   node web-app.mjs local <base URL> <screenshot folder> <password> <tone-heard file>
//       on the machine itself, with a -12 dBFS 997 Hz tone playing into the engine until the checks that
//       need it are done (the script then writes the tone-heard file, and the caller stops the tone): the
//       application opens at once; the control channel, meters, loudness reset, reconnection through a
//       proxy that goes away, a page of another origin, accessibility and screenshots; finally it sets
//       the password (loopback may) for the remote phases.
//   node web-app.mjs held <base URL> <screenshot folder>
//       on the machine itself, with a +6 dBFS tone playing: bypassed, the page marks the output samples
//       cut at full scale; the bypass is ended again.
//   node web-app.mjs remote-needs-password <base URL> <screenshot folder>
//   node web-app.mjs remote-login <base URL> <screenshot folder> <password>
//       from another machine (run inside the tests' network namespace).
// The service's language is English for this test (the caller sets "ui.lang" first); a browser from
// elsewhere sees German, the default, until it has signed in.
// Prints one line per check ("ok ..." or "FAIL ...") and exits non-zero when any check failed. Every wait
// has a bound; nothing waits for a fixed time to pass.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { bound, check, same, until, failureCount, text, view, guardedContext, watchSockets, screenshots, axeCheck, keyboardCheck, sendOnceOpen } from './checks.mjs';

const [phase, base, shots, password, toneHeard] = process.argv.slice(2);
if (!phase || !base || !shots || (phase === 'local' && !toneHeard)) {
  console.error('usage: node web-app.mjs local <base URL> <screenshot folder> <password> <tone-heard file>\n' +
    '       node web-app.mjs held|remote-needs-password|remote-login <base URL> <screenshot folder> [password]');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
function meterValue(page, key) {
  return page.evaluate((k) => document.querySelector(`[data-key="${k}"]`)?.textContent ?? null, key);
}
// The number a text shows, written with a decimal comma or point and the minus sign, without grouping.
const numberIn = (t) => (t && /[−-]?\d+([.,]\d+)?/.test(t)
  ? parseFloat(t.match(/[−-]?\d+([.,]\d+)?/)[0].replace('−', '-').replace(',', '.')) : null);

async function localPhase() {
  const { context, foreign } = await guardedContext(browser, { colorScheme: 'dark', viewport: { width: 1280, height: 860 } }, origin);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const sockets = watchSockets(page);
  const loaded = Date.now();
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'on the machine itself the page opens straight into the application');
  const ws = await until(() => sockets[0]);
  check(ws && ws.url === `${origin.replace('http', 'ws')}/ws`, 'the channel is /ws of the page\'s own origin', ws && ws.url);

  // The greeting, then the page asks for snapshot, solo and layout.
  const asked = await until(() => ws.sent.filter((f) => f.message.type !== 'ping').length >= 3 && ws.sent);
  same(asked && asked.slice(0, 3).map((f) => f.message.type), ['vantorel.params.snapshot.request', 'vantorel.solo.request', 'vantorel.layout.request'], 'after the greeting the page requests snapshot, solo and layout');
  const firstTypes = ws.received.slice(0, 6).map((f) => f.message.type);
  check(firstTypes.includes('session.welcome') && firstTypes.includes('vantorel.bypass.state'), 'the greeting and the bypass state came first', JSON.stringify(firstTypes));

  // The tone: input peaks and momentary loudness within 2 s of the first tick.
  const firstTick = await until(() => ws.received.find((f) => f.message.type === 'vantorel.meters.tick'));
  check(Boolean(firstTick), 'meter ticks arrive');
  const reading = await until(async () => {
    const l = numberIn(await meterValue(page, 'in_peak_db_l'));
    const r = numberIn(await meterValue(page, 'in_peak_db_r'));
    const m = numberIn(await meterValue(page, 'in_momentary'));
    return l !== null && r !== null && m !== null && Math.abs(l + 12) <= 0.3 && Math.abs(r + 12) <= 0.3 && Math.abs(m + 12) <= 0.5 && { l, r, m, at: Date.now() };
  }, 6000);
  check(Boolean(reading), 'the input peaks read -12 ± 0.3 dBFS and the momentary loudness -12 ± 0.5 LUFS',
    `${await meterValue(page, 'in_peak_db_l')} / ${await meterValue(page, 'in_peak_db_r')} / ${await meterValue(page, 'in_momentary')}`);
  // Under the output peaks, what the output had to cut at full scale: nothing, for a -12 dBFS tone.
  same(await until(async () => (await meterValue(page, 'out_held_recent')) === 'none' && 'none'), 'none',
    'the output cut at full scale reads none for a tone within it');
  if (reading && firstTick) check(reading.at - firstTick.at <= 2000, 'within 2 s of the first tick', `${reading.at - firstTick.at} ms`);
  // 997 Hz lies 5 Hz below a band edge: a tick whose analysis window caught a gap in the tone (the test's
  // player or the dummy server losing a period on a busy machine) may name the next band up, so the
  // page is watched until a tick names the right one, within the bound.
  const readBand = () => page.evaluate(() => {
    const d = document.getElementById('spectrum-in').dataset;
    return d.lowHz ? { lo: parseFloat(d.lowHz), hi: parseFloat(d.highHz) } : null;
  });
  const band = await until(async () => { const b = await readBand(); return b && b.lo <= 997 && b.hi >= 997 && b; });
  check(Boolean(band), 'the loudest input band holds 997 Hz', JSON.stringify(band ?? await readBand()));
  const historyMoves = await until(() => page.evaluate(() => {
    const c = document.getElementById('history');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] * 3 + data[i + 2] * 7;
    return sum;
  }).then(async (first) => {
    await page.waitForTimeout(300);
    const second = await page.evaluate(() => {
      const c = document.getElementById('history');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let sum = 0;
      for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] * 3 + data[i + 2] * 7;
      return sum;
    });
    return first !== second;
  }), 5000);
  check(Boolean(historyMoves), 'the loudness history moves');
  // The cards below the fold are filled in and drawn when they come into view.
  await page.locator('#h-limiter').scrollIntoViewIfNeeded();
  check(Boolean(await until(async () => (await meterValue(page, 'bwl_gr_db')) !== null)), 'the limiter reduction has a readout');
  await page.locator('#h-dynamics').scrollIntoViewIfNeeded();
  const offCells = await until(() => page.evaluate(() => [...document.querySelectorAll('#meters dd')].filter((d) => d.textContent === 'off').length));
  check(offCells > 0, 'stages that are off show "off"', String(offCells));
  await page.locator('#h-loudness').scrollIntoViewIfNeeded();

  // The loudness reset: the integrated reading starts over.
  const integratedBefore = numberIn(await meterValue(page, 'in_integrated'));
  check(integratedBefore !== null && Math.abs(integratedBefore + 12) < 1, 'the integrated loudness reads the tone before the reset', String(integratedBefore));
  const resetAt = Date.now();
  await page.click('#loudness-reset');
  const sentReset = await until(() => ws.sent.find((f) => f.message.type === 'vantorel.meters.reset'));
  check(Boolean(sentReset), 'the reset button sends the loudness reset');
  const startedOver = await until(() => ws.received.find((f) => f.at >= resetAt && f.message.type === 'vantorel.meters.tick' && f.message.in_integrated <= -100), 5000);
  check(Boolean(startedOver), 'after the reset the integrated reading starts over (no reading first)');
  const measuringAgain = await until(() => ws.received.find((f) => startedOver && f.at > startedOver.at && f.message.type === 'vantorel.meters.tick' && Math.abs(f.message.in_integrated + 12) < 1), 5000);
  check(Boolean(measuringAgain), 'and then measures the tone again');
  // Every check that needs the tone is done: the caller stops it now.
  fs.writeFileSync(toneHeard, '');
  const toneStoppedAt = Date.now();

  // An oversized message is refused with a visible error and never sent.
  const sentBefore = ws.sent.length;
  await page.evaluate(() => window.vantorel.send({ type: 'vantorel.layout.save', json: 'x'.repeat(16400) }));
  const refusal = await text(page, '#app-error');
  check(refusal && refusal.includes('16384'), 'a message over 16384 bytes is refused with a visible error', refusal);
  same(ws.sent.slice(sentBefore).filter((f) => f.message.type === 'vantorel.layout.save').length, 0, 'and is not sent');
  const fits = await page.evaluate(() => window.vantorel.send({ type: 'vantorel.layout.save', json: 'x'.repeat(16300) }));
  same(fits, true, 'a message just under the limit goes out');
  same(await until(() => ws.sent.some((f) => f.message.type === 'vantorel.layout.save')), true, 'the message under the limit was sent');
  same(ws.closed, false, 'the session stays open');

  // Keep-alive: a ping within 15 s of opening (with some slack), answered by a pong.
  const ping = await until(() => ws.sent.find((f) => f.message.type === 'ping'), 20000);
  check(ping && ping.at - ws.opened <= 16500, 'the page pings within 15 s', ping ? `${ping.at - ws.opened} ms` : 'none');
  check(Boolean(await until(() => ws.received.find((f) => f.message.type === 'pong'))), 'and the service answers with pong');
  same(errors, [], 'no script errors (unknown message types are ignored)');

  // A skip link leads the keyboard past the navigation to the panel shown: the first Tab reaches it, Enter
  // puts the focus on the panel's heading, and the next Tab into the panel.
  // A click at the top of the page puts the keyboard's starting point there, as a page just opened has it.
  await page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
  await page.mouse.click(2, 2);
  await page.keyboard.press('Tab');
  same(await page.evaluate(() => document.activeElement?.id), 'skip-link', 'the first Tab reaches the skip link');
  check(await page.evaluate(() => { const b = document.activeElement.getBoundingClientRect(); return b.left >= 0 && b.top >= 0; }),
    'which shows when it has the focus');
  await page.keyboard.press('Enter');
  same(await page.evaluate(() => document.activeElement?.id), 'panel-title-meters', 'Enter on it puts the focus on the shown panel\'s heading');
  await page.keyboard.press('Tab');
  check(await page.evaluate(() => Boolean(document.activeElement?.closest('#panel-meters'))), 'and the next Tab is inside the panel',
    await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName));

  // Accessibility of the application, and the tone stopping: the peaks fall to the floor.
  await keyboardCheck(page, 'the application');
  await axeCheck(page, 'the application');
  const floor = await until(async () => (await meterValue(page, 'in_peak_db_l')) === 'no signal' && (await meterValue(page, 'in_peak_db_r')) === 'no signal', 15000);
  check(Boolean(floor), 'with the tone stopped the input peaks fall to the floor',
    `${await meterValue(page, 'in_peak_db_l')} ${Date.now() - toneStoppedAt} ms after the tone was stopped`);
  same(foreign, [], 'the application fetches nothing from elsewhere');
  await context.close();

  await reconnectCheck();
  await otherOriginCheck();
  await screenshots(browser, shots, base, 'application', async (page) => {
    // Readouts of a meter section out of sight are not kept up to date, and in the narrow window the
    // peaks lie below the navigation: bring them into sight until they read, then back to the top.
    const reading = await until(async () => {
      if ((await view(page)) !== 'application') return false;
      await page.evaluate(() => document.querySelector('[data-key="in_peak_db_l"]')?.scrollIntoView({ block: 'center' }));
      return (await meterValue(page, 'in_peak_db_l')) !== '—';
    });
    check(Boolean(reading), `the application's input peak reads before its screenshot (${page.viewportSize().width} px wide)`);
    // The cards below the fold are filled in as they come into view: pass them all once.
    const filled = await until(() => page.evaluate(() => {
      const empty = [...document.querySelectorAll('#meters section.card')].find((card) => !card.querySelector('canvas'));
      empty?.scrollIntoView();
      return !empty;
    }));
    check(Boolean(filled), `every meter card is filled in once seen (${page.viewportSize().width} px wide)`);
    await page.evaluate(() => window.scrollTo(0, 0));
  }, origin, { setMode: true });

  // The password for the remote phases: only the machine itself may set it without one.
  const context2 = await browser.newContext();
  const reply = await context2.request.post(new URL('/api/password', base).href, { data: { password } });
  same(reply.status(), 200, 'the password is set from the machine itself');
  await context2.close();
}

// A proxy between the page and the service that can go away and come back, so the page sees the
// service vanish without the service restarting.
async function reconnectCheck() {
  const target = new URL(base);
  const sockets = new Set();
  const upgrades = [];
  let away = false;
  const proxy = net.createServer((client) => {
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.once('data', (first) => {
      if (first.toString('latin1').startsWith('GET /ws')) upgrades.push(Date.now());
      if (away) {
        client.destroy();
        return;
      }
      const upstream = net.connect(Number(target.port), target.hostname, () => {
        upstream.write(first);
        client.pipe(upstream).pipe(client);
      });
      sockets.add(upstream);
      upstream.on('close', () => { sockets.delete(upstream); client.destroy(); });
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
    });
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  const via = `http://127.0.0.1:${proxy.address().port}`;
  const { context, foreign } = await guardedContext(browser, {}, via);
  const page = await context.newPage();
  const socketsSeen = watchSockets(page);
  await page.goto(`${via}/`);
  await page.evaluate(() => { window.sameDocument = true; });
  const first = await until(() => socketsSeen[0] && socketsSeen[0].sent.length >= 3 && socketsSeen[0]);
  check(Boolean(first), 'through the proxy the page connects');
  same(await page.isEnabled('#loudness-reset'), true, 'controls are enabled while connected');

  away = true;
  const awayAt = Date.now();
  for (const s of sockets) s.destroy();
  const banner = await until(async () => {
    const b = await page.evaluate(() => { const e = document.getElementById('banner'); return e && !e.hidden ? e.textContent : null; });
    return b;
  });
  check(banner && banner.includes('reconnecting'), 'while the service is away a "reconnecting" banner shows', banner);
  same(await page.isEnabled('#loudness-reset'), false, 'and controls are disabled');
  same(await page.evaluate(() => [document.querySelector('main').dataset.channel, getComputedStyle(document.getElementById('meters')).opacity]),
    ['down', '0.5'], 'and the meters are marked stale');
  // Three failed attempts: 1 s, then 2 s, then 4 s apart.
  const tries = await until(() => upgrades.filter((t) => t > awayAt).length >= 3 && upgrades.filter((t) => t > awayAt), 15000);
  if (tries) {
    const gaps = [tries[0] - awayAt, tries[1] - tries[0], tries[2] - tries[1]];
    check(gaps[0] >= 900 && gaps[0] < 2500 && gaps[1] >= 1800 && gaps[1] < 3500 && gaps[2] >= 3600 && gaps[2] < 5500,
      'the retries wait 1 s, then 2 s, then 4 s', JSON.stringify(gaps));
  } else {
    check(false, 'the page retries while the service is away', JSON.stringify(upgrades));
  }
  away = false;
  const back = await until(async () => socketsSeen.length >= 2 && socketsSeen.at(-1).sent.length >= 3 &&
    (await page.evaluate(() => document.getElementById('banner').hidden)), 15000);
  check(Boolean(back), 'when the service is back the page reconnects and drops the banner');
  same(back && socketsSeen.at(-1).sent.slice(0, 3).map((f) => f.message.type),
    ['vantorel.params.snapshot.request', 'vantorel.solo.request', 'vantorel.layout.request'], 'and requests snapshot, solo and layout again');
  same(await page.evaluate(() => window.sameDocument === true), true, 'without a reload');
  same(await page.isEnabled('#loudness-reset'), true, 'controls are enabled again');
  same(await page.evaluate(() => getComputedStyle(document.getElementById('meters')).opacity), '1', 'and the meters current');
  same(foreign, [], 'nothing is fetched from elsewhere meanwhile');
  await context.close();
  proxy.close();
  for (const s of sockets) s.destroy();
}

// A page of another origin opening our /ws: refused with 403 (the service logs the refusal).
async function otherOriginCheck() {
  const wsUrl = `ws://127.0.0.1:${new URL(base).port}/ws`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>other</title><script>
      const ws = new WebSocket(${JSON.stringify(wsUrl)});
      ws.onopen = () => { document.title = 'opened'; };
      ws.onerror = () => { document.title = 'refused'; };
    </script>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const otherPort = server.address().port;
  console.log(`other-origin http://other.test:${otherPort}`);
  const context = await browser.newContext();
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(`http://other.test:${otherPort}/`);
  const title = await until(async () => { const t = await page.title(); return t !== 'other' && t; });
  same(title, 'refused', 'a page of another origin cannot open /ws');
  const line = await until(() => consoleLines.find((l) => l.includes('403')), 5000);
  check(Boolean(line), 'the handshake was answered with 403', JSON.stringify(consoleLines));
  await context.close();
  server.close();
}

async function needsPasswordPhase() {
  const { context, foreign } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);
  const page = await context.newPage();
  const sockets = watchSockets(page);
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'needs-password' && 'needs-password'), 'needs-password', 'from another machine with no password the page says one must be set');
  const me = await (await page.request.get(new URL('/api/me', base).href)).json();
  same(me.needsPassword, true, '"/api/me" says a password is needed');
  const serviceText = await text(page, '#service-text');
  check(serviceText && serviceText.includes('no UI password is set'), 'the service\'s 401 text shows', serviceText);
  const own = await text(page, '#needs-password');
  // Before signing in a browser from elsewhere cannot read the service's language: German, the default.
  check(own && own.includes('auf dem Rechner, auf dem Vantorel läuft'), 'followed by the page\'s own text, in German', own);
  same(sockets.length, 0, 'no WebSocket is opened');
  await axeCheck(page, 'the needs-password view');
  same(foreign, [], 'nothing is fetched from elsewhere');
  await context.close();
  await screenshots(browser, shots, base, 'needs-password', (page) => until(async () => (await view(page)) === 'needs-password'), origin);
}

async function loginPhase() {
  const { context, foreign } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);
  const page = await context.newPage();
  const sockets = watchSockets(page);
  // The channel passes through a route the test can cut, as if the connection dropped.
  const routed = { current: null };
  await page.routeWebSocket(/\/ws$/, (ws) => {
    routed.current = ws;
    ws.connectToServer();
  });
  const meAsked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/me' && routed.current) meAsked.push(r.url()); });
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'login' && 'login'), 'login', 'with a password set the page shows the login form');
  same(sockets.length, 0, 'no WebSocket before signing in');
  await keyboardCheck(page, 'the login form');
  await axeCheck(page, 'the login form');

  await page.fill('#password', 'not the password');
  await page.press('#password', 'Enter');
  const wrong = await until(async () => { const t = await text(page, '#login-error'); return t && t.length > 0 && t; });
  same(wrong, 'falsches Passwort', 'a wrong password shows "wrong password" (in German: the form comes before the language is known)');
  same(await view(page), 'login', 'and the form stays');

  await page.fill('#password', password);
  await page.click('#login-submit');
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'the right password enters the application');
  const ws = await until(() => sockets[0] && sockets[0].received.some((f) => f.message.type === 'vantorel.meters.tick') && sockets[0]);
  check(Boolean(ws), 'the signed-in page gets meter ticks');
  const cookie = (await context.cookies()).find((c) => c.name === 'vantorel_session');
  check(cookie && /^[0-9a-f]{64}$/.test(cookie.value), 'the session cookie is set');

  // The session ends elsewhere (here: a logout by another page of this browser) and the channel drops:
  // the new socket does not open, so the page asks "/api/me" and shows the login form again.
  await context.request.post(new URL('/api/logout', base).href);
  await context.addCookies([{ ...cookie }]); // this page still holds the now dead cookie
  routed.current.close({ code: 1001 });
  same(await until(async () => (await view(page)) === 'login' && 'login'), 'login', 'a channel that does not open again after the session ended brings the login form back');
  same(meAsked.length > 0, true, 'the page asked "/api/me" for that');

  await page.fill('#password', password);
  await page.click('#login-submit');
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'signing in again enters the application');
  const cookieNow = (await context.cookies()).find((c) => c.name === 'vantorel_session');
  await page.click('#logout');
  same(await until(async () => (await view(page)) === 'login' && 'login'), 'login', 'logging out returns to the form');
  for (const old of [cookie, cookieNow]) {
    const stale = await page.request.get(new URL('/api/status', base).href, { headers: { Cookie: `vantorel_session=${old && old.value}` } });
    same(stale.status(), 401, 'the old cookie is refused');
  }
  same(foreign, [], 'nothing is fetched from elsewhere');
  await context.close();
  await screenshots(browser, shots, base, 'login', (page) => until(async () => (await view(page)) === 'login'), origin);
}

// Bypassed with a +6 dBFS tone playing: the output is cut at full scale, and the row under the output
// peaks says how many samples (it read "none" for the -12 dBFS tone of the local phase).
async function heldPhase() {
  const { context, foreign } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);
  const page = await context.newPage();
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'the page opens into the application');
  await sendOnceOpen(page, { type: 'vantorel.bypass.set', bypassed: true });
  const cut = await until(async () => {
    const shown = await meterValue(page, 'out_held_recent');
    return /^\d+ samples cut$/.test(shown ?? '') && numberIn(shown) > 0 && shown;
  });
  check(Boolean(cut), 'bypassed with a +6 dBFS tone, the output row names the samples cut at full scale',
    await meterValue(page, 'out_held_recent'));
  await sendOnceOpen(page, { type: 'vantorel.bypass.set', bypassed: false });
  same(foreign, [], 'nothing is fetched from elsewhere');
  await context.close();
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--host-resolver-rules=MAP other.test 127.0.0.1'],
});
const origin = new URL(base).origin;
try {
  if (phase === 'local') await localPhase();
  else if (phase === 'remote-needs-password') await needsPasswordPhase();
  else if (phase === 'remote-login') await loginPhase();
  else if (phase === 'held') await heldPhase();
  else check(false, `known phase ${phase}`);
} catch (error) {
  check(false, 'the run completes', error.stack || String(error));
} finally {
  await browser.close();
}
process.exit(failureCount() ? 1 : 0);
