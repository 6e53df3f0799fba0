// The admin page in a real browser (Debian's chromium, driven by playwright-core) against a running
// service whose engine hears a -12 dBFS tone on its input:
//   node admin-page.mjs <service base URL> <screenshot folder>
// Prints one line per check ("ok ..." or "FAIL ...") and exits non-zero when any check failed. Every wait
// has a bound; nothing waits for a fixed time to pass.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

const [base, shots] = process.argv.slice(2);
if (!base || !shots) {
  console.error('usage: node admin-page.mjs <service base URL> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const admin = new URL('/admin', base).href;
const bound = 15000;
let failures = 0;

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok' : 'FAIL'} ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failures++;
}
function same(got, want, what) {
  check(JSON.stringify(got) === JSON.stringify(want), what, `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}
// Waits until fn() returns a truthy value; returns it, or null after the bound.
async function until(fn, ms = bound) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
}
const statusOf = (page) => page.evaluate(() => {
  const s = document.getElementById('status');
  return { text: s.textContent, kind: s.className, color: getComputedStyle(s).color };
});
const optionsOf = (page, id) => page.evaluate((sel) => [...document.getElementById(sel).options].map((o) => ({
  value: o.value, text: o.textContent, selected: o.selected })), id);
const maskWidth = (page, id) => page.evaluate((mask) => parseFloat(document.getElementById(mask).style.width), id);
const accent = 'rgb(99, 102, 241)';

// What the page must make of a device list: one option per device, the last one whose name contains the
// current device (case-insensitive) selected.
function expectedOptions(list, channelsKey, current) {
  if (!list || list.length === 0) return [{ value: '', text: '(keine Geräte gefunden)', selected: true }];
  const wanted = (current || '').toLowerCase();
  let chosen = -1;
  list.forEach((d, i) => { if (wanted && d.name.toLowerCase().includes(wanted)) chosen = i; });
  return list.map((d, i) => ({
    value: d.name,
    text: `${d.name} [${d[channelsKey] || 0}ch · ${Math.round((d.current_sample_rate || 0) / 1000)}k]`,
    selected: chosen >= 0 ? i === chosen : i === 0,
  }));
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  // 1. The real service: devices, meters of the tone, a device choice.
  {
    const context = await browser.newContext({ colorScheme: 'dark', viewport: { width: 800, height: 720 } });
    const page = await context.newPage();
    const deviceGets = [];
    const devicePosts = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/devices') deviceGets.push(r.method());
      if (url.pathname === '/api/device') devicePosts.push({ method: r.method(), type: r.headers()['content-type'], body: r.postData() });
    });
    const reply = await page.goto(admin);
    same(reply.status(), 200, 'the admin page loads');
    same(await page.title(), 'Vantorel — Admin', 'its title');
    same(await page.evaluate(() => document.documentElement.lang), 'de', 'its language');
    const loaded = await until(async () => (await statusOf(page)).text.startsWith('API: ') && statusOf(page));
    same(loaded && loaded.text, 'API: asio', 'the status after loading names the audio API');
    const devices = await (await page.request.get(new URL('/api/devices', base).href)).json();
    check(devices.inputs.length > 0 && devices.outputs.length > 0, 'the service lists devices', JSON.stringify(devices));
    same(await optionsOf(page, 'devIn'), expectedOptions(devices.inputs, 'input_channels', devices.current_input),
      'the input select holds the inputs, the current one selected');
    same(await optionsOf(page, 'devOut'), expectedOptions(devices.outputs, 'output_channels', devices.current_output),
      'the output select holds the outputs, the current one selected');
    same(deviceGets, ['GET'], 'one device request on load');

    await page.click('#reload');
    const reloaded = await until(async () => deviceGets.length === 2 && (await statusOf(page)).text.startsWith('API: '));
    check(!!reloaded, 'the button loads the devices again', JSON.stringify(deviceGets));

    // The tone's peak is -12 dBFS on both channels: (-12 + 60) / 60 = 80 % filled, a 20 % mask.
    const widths = await until(async () => {
      const w = [await maskWidth(page, 'inL'), await maskWidth(page, 'inR')];
      return w.every((x) => Math.abs(x - 20) < 0.5) && w;
    });
    check(!!widths, 'the input meters show the -12 dBFS tone (mask 20 % wide)',
      `masks ${await maskWidth(page, 'inL')} % / ${await maskWidth(page, 'inR')} %`);
    await page.waitForTimeout(200); // let the 80 ms mask animation settle for the picture only
    await page.screenshot({ path: path.join(shots, 'admin-dark.png'), fullPage: true });

    const other = devices.outputs.find((d) => d.name !== devices.current_output) || devices.outputs[0];
    await page.selectOption('#devOut', other.name);
    const chosen = await until(async () => { const s = await statusOf(page); return s.text.startsWith('OK') && s; }, 30000);
    same(chosen && chosen.text, 'OK — output gesetzt (Stream neu gestartet)', 'choosing an output is confirmed');
    same(chosen && chosen.color, accent, 'the confirmation is in the accent colour');
    same(devicePosts.length, 1, 'one device post');
    if (devicePosts.length) {
      same(JSON.parse(devicePosts[0].body), { side: 'output', name: other.name }, 'the post names the side and device');
      same(devicePosts[0].method, 'POST', 'it is a POST');
      same(devicePosts[0].type, 'application/json', 'of JSON');
    }
    await page.screenshot({ path: path.join(shots, 'admin-output-chosen.png'), fullPage: true });

    await page.emulateMedia({ colorScheme: 'light' });
    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(light !== dark, 'the page follows the colour scheme', `${light} / ${dark}`);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.screenshot({ path: path.join(shots, 'admin-light.png'), fullPage: true });
    await context.close();
  }

  // 2. Replies the service does not give on its own: an empty list and refused or failed choices.
  {
    const context = await browser.newContext({ viewport: { width: 800, height: 720 } });
    const page = await context.newPage();
    await page.routeWebSocket(/\/ws$/, () => {}); // no meters needed here
    await page.route(/\/api\/devices$/, (route) => route.fulfill({ json: { inputs: [], outputs: [] } }));
    let deviceReply = { ok: false, error: 'device busy' };
    await page.route(/\/api\/device$/, (route) => deviceReply ? route.fulfill({ json: deviceReply }) : route.abort());
    await page.goto(admin);
    const loaded = await until(async () => (await statusOf(page)).text.startsWith('API: ') && statusOf(page));
    same(loaded && loaded.text, 'API: ?', 'a reply without an API shows "?"');
    const none = [{ value: '', text: '(keine Geräte gefunden)', selected: true }];
    same(await optionsOf(page, 'devIn'), none, 'an empty input list shows the one placeholder option');
    same(await optionsOf(page, 'devOut'), none, 'an empty output list shows the one placeholder option');
    await page.screenshot({ path: path.join(shots, 'admin-no-devices.png'), fullPage: true });

    const choose = async (want) => {
      await page.dispatchEvent('#devIn', 'change');
      return until(async () => { const s = await statusOf(page); return s.text === want && s; });
    };
    const refused = await choose('Fehler: device busy');
    check(!!refused && refused.kind === 'err', 'an error reply shows "Fehler: " and its error', JSON.stringify(await statusOf(page)));
    deviceReply = { ok: false };
    check(!!(await choose('Fehler: ?')), 'an error reply without a text shows "Fehler: ?"', JSON.stringify(await statusOf(page)));
    deviceReply = null;
    const failed = await until(async () => {
      await page.dispatchEvent('#devIn', 'change');
      const s = await statusOf(page);
      return s.text.startsWith('Fehler: ') && s.text !== 'Fehler: ?' && s;
    });
    check(!!failed && failed.kind === 'err', 'a network failure shows "Fehler: " and its message', JSON.stringify(await statusOf(page)));
    await context.close();
  }

  // 3. A stub WebSocket peer: meters from odd values, and the reconnection after the server closes.
  {
    const context = await browser.newContext({ viewport: { width: 800, height: 720 } });
    const page = await context.newPage();
    const connections = [];
    await page.routeWebSocket(/\/ws$/, (ws) => {
      connections.push({ ws, at: Date.now(), messages: [] });
      const mine = connections[connections.length - 1];
      ws.onMessage((m) => mine.messages.push(m));
    });
    await page.goto(admin);
    check(!!(await until(() => connections.length === 1)), 'the page opens a WebSocket to ../ws');
    const tick = (fields) => connections[connections.length - 1].ws.send(JSON.stringify({ type: 'vantorel.meters.tick', ...fields }));
    const masks = () => Promise.all(['inL', 'inR', 'outL', 'outR'].map((id) => maskWidth(page, id)));
    const cases = [
      // [tick fields, masks (100 - fill %)]
      [{ in_peak_db_l: -12, in_peak_db_r: 0, out_peak_db_l: -60, out_peak_db_r: -30 }, [20, 0, 100, 50]],
      [{ in_peak_db_l: 6, in_peak_db_r: -75, out_peak_db_l: -6, out_peak_db_r: -54 }, [0, 100, 10, 90]],
      [{ in_peak_db_l: null, in_peak_db_r: '-6', out_peak_db_l: -3 }, [100, 100, 5, 100]],
    ];
    for (const [fields, want] of cases) {
      tick(fields);
      const got = await until(async () => { const m = await masks(); return m.every((x, i) => Math.abs(x - want[i]) < 1e-6) && m; });
      check(!!got, `a tick of ${JSON.stringify(fields)} gives masks ${want.join('/')} %`, (await masks()).join('/'));
    }
    // JSON cannot carry infinity or NaN as numbers: an overflowing number reads as infinity.
    connections[0].ws.send('{"type":"vantorel.meters.tick","in_peak_db_l":1e999,"in_peak_db_r":-1e999,"out_peak_db_l":-12,"out_peak_db_r":-12}');
    const infinite = await until(async () => { const m = await masks(); return m[2] === 20 && m; });
    same(infinite, [100, 100, 20, 20], 'infinite values count as -120 dB');
    connections[0].ws.send('not json');
    tick({ type: 'vantorel.other', in_peak_db_l: 0 });
    tick({ in_peak_db_l: -30, in_peak_db_r: -30, out_peak_db_l: -30, out_peak_db_r: -30 });
    same(await until(async () => { const m = await masks(); return m[0] === 50 && m; }), [50, 50, 50, 50],
      'other messages and text that is not JSON change nothing');
    await page.screenshot({ path: path.join(shots, 'admin-stub-meters.png'), fullPage: true });

    const closedAt = Date.now();
    connections[0].ws.close();
    const again = await until(() => connections.length === 2, 10000);
    const after = again ? connections[1].at - closedAt : -1;
    check(!!again && after >= 1400 && after < 5000, 'the page reconnects about 1500 ms after the server closed', `${after} ms`);
    await context.close();
  }

  // 4. The keep-alive: {"type":"ping"} every 15 s (the page's clock is run forward).
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.clock.install();
    const messages = [];
    let opened = false;
    await page.routeWebSocket(/\/ws$/, (ws) => { opened = true; ws.onMessage((m) => messages.push(m)); });
    await page.goto(admin);
    check(!!(await until(() => opened && page.evaluate(() => true))), 'the page connects');
    await page.clock.runFor(14000);
    await page.waitForTimeout(100);
    same(messages, [], 'nothing is sent before 15 s');
    await page.clock.runFor(1000);
    same(await until(() => messages.length === 1 && messages), ['{"type":"ping"}'], 'a ping after 15 s');
    await page.clock.runFor(15000);
    same(await until(() => messages.length === 2 && messages.length), 2, 'another after 30 s');
    await context.close();
  }
} catch (e) {
  check(false, 'the browser run', e.stack || String(e));
} finally {
  await browser.close();
}
console.log(failures === 0 ? 'all admin page checks passed' : `${failures} admin page check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
