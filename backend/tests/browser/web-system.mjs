// The system panels of the browser application in headless Chromium (Debian's, driven by playwright-core)
// against a running service on JACK's dummy driver (period 256 frames):
//   node web-system.mjs <local base URL> <remote base URL> <screenshot folder> <network namespace>
// One browser on the machine itself and one started inside the tests' network namespace ("another
// machine"). Prints one line per check ("ok ..." or "FAIL ...") and exits non-zero when any failed.
// Every wait has a bound; nothing waits for a fixed time to pass, except where the absence of a request
// over a stretch of time is the point.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, same, until, failureCount, text, view, guardedContext, watchSockets, axeCheck, keyboardCheck } from './checks.mjs';

const [base, remoteBase, shots, netns] = process.argv.slice(2);
if (!base || !remoteBase || !shots || !netns) {
  console.error('usage: node web-system.mjs <local base URL> <remote base URL> <screenshot folder> <network namespace>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const origin = new URL(base).origin;
const remoteOrigin = new URL(remoteBase).origin;
const PANELS = ['devices', 'password', 'settings', 'about'];
const FIRST = 'first password 1';
const SECOND = 'second password 2';

const launch = (executablePath) => chromium.launch({ executablePath, args: ['--no-sandbox'] });
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
// The remote browser is the same chromium, started inside the namespace.
const wrapper = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'web-system-')), 'chromium-in-netns');
fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${netns} ${chromiumPath} "$@"\n`, { mode: 0o755 });

// A read that a navigation may interrupt counts as not there yet.
const safe = (fn) => async () => { try { return await fn(); } catch { return null; } };
const attr = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
const selectedText = (page, selector) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.selectedOptions[0]?.textContent ?? null : null; }, selector);
const sentOf = (socket, type) => socket.sent.filter((f) => f.message.type === type);
const receivedOf = (socket, type) => socket.received.filter((f) => f.message.type === type);
async function openPanel(page, id) {
  await page.click(`#nav-${id}`);
  return until(() => page.evaluate((p) => document.getElementById(`panel-${p}`)?.hidden === false, id));
}
const lastSocket = (sockets) => until(() => sockets.length && sockets.at(-1).received.some((f) => f.message.type === 'vantorel.bypass.state') && sockets.at(-1));

async function languageModeAndLayout(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const sockets = watchSockets(page);
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'the machine itself opens the application');
  same(await attr(page, 'html', 'lang'), 'de', 'the seeded language is German');
  same(await text(page, '#nav-devices'), 'Audiogeräte', 'the navigation is in German');
  same(await text(page, '#nav-meters'), 'Messung', 'part 1 texts too');
  same(await attr(page, 'html', 'data-mode'), 'dark', 'the seeded colour mode (dark) wins over the browser\'s light scheme');
  const ws = await lastSocket(sockets);

  await openPanel(page, 'settings');
  const saved = await until(() => sentOf(ws, 'vantorel.layout.save').at(-1));
  same(saved && JSON.parse(saved.message.json), { panel: 'settings' }, 'choosing a panel saves it as the layout');
  same(await page.evaluate(() => document.getElementById('set-lang').value), 'de', 'the language field shows German');
  await page.selectOption('#set-lang', 'en');
  const english = await until(safe(async () => (await attr(page, 'html', 'lang')) === 'en' && (await text(page, '#nav-devices')) === 'Audio devices'));
  check(Boolean(english), 'switching ui.lang to English changes the page\'s texts', await text(page, '#nav-devices'));
  same(await text(page, '#nav-meters'), 'Meters', 'part 1 texts follow');
  const config = await (await page.request.get(new URL('/api/config', base).href)).json();
  same(config['ui.lang'], 'en', '"/api/config" holds the language');
  // The reloaded page came back on the panel of the layout.
  same(await until(safe(() => page.evaluate(() => document.getElementById('panel-settings')?.hidden === false))), true, 'after the reload the layout shows the settings panel again');

  await page.selectOption('#set-mode', 'light');
  same(await until(async () => (await attr(page, 'html', 'data-mode')) === 'light' && 'light'), 'light', 'ui.mode light applies at once');
  same(await until(async () => (await text(page, '#set-result')) === 'Saved.' && true), true, 'and says so');
  const fresh = await context.newPage();
  await fresh.emulateMedia({ colorScheme: 'dark' });
  await fresh.goto(base);
  await until(async () => (await view(fresh)) === 'application');
  same(await attr(fresh, 'html', 'lang'), 'en', 'a fresh tab loads in the service\'s language');
  same(await attr(fresh, 'html', 'data-mode'), 'light', 'and in its colour mode, over the browser\'s dark scheme');
  same(await fresh.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(246, 247, 251)', 'with the light background');
  same(await fresh.evaluate(() => document.documentElement.dataset.theme), 'illetes', 'the one theme');
  await fresh.request.put(new URL('/api/config', base).href, { data: { 'ui.theme': 'other', 'ui.lang': 'xx' } });
  await fresh.reload();
  await until(async () => (await view(fresh)) === 'application');
  same(await fresh.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]), ['illetes', 'de'],
    'an unknown theme falls back to "illetes" and an unknown language counts as German');
  await fresh.request.put(new URL('/api/config', base).href, { data: { 'ui.theme': 'illetes', 'ui.lang': 'en', 'ui.mode': 'dark' } });
  await fresh.close();
  same(errors, [], 'no script errors');
  return page;
}

async function devices(page) {
  const sockets = watchSockets(page);
  await page.reload();
  await until(async () => (await view(page)) === 'application');
  const ws = await lastSocket(sockets);
  await openPanel(page, 'devices');
  const shownAt = Date.now();
  const running = await until(() => page.evaluate(() => Number(document.getElementById('dev-buffer-state').dataset.actual) > 0), 10000);
  check(Boolean(running), 'the device list shows a running stream');
  same(await selectedText(page, '#dev-api-input'), 'JACK', 'the input API "asio" is shown as JACK');
  same(await selectedText(page, '#dev-api-output'), 'JACK', 'and the output API');
  const apis = await page.evaluate(() => [...document.querySelectorAll('#dev-api-input option')].map((o) => o.textContent));
  check(apis.includes('JACK') && !apis.includes('asio') && !apis.includes('wasapi'), 'API names are this machine\'s', JSON.stringify(apis));
  same(await page.evaluate(() => document.getElementById('dev-device-input').value), 'system', 'the input device is "system"');
  same(await page.evaluate(() => document.querySelector('#dev-device-output option[value=""]')?.textContent), 'System default', 'an empty device is the system default');

  // Counters are not pushed: while shown, the panel asks every 2 s.
  const polls = await until(() => sentOf(ws, 'vantorel.devices.list.request').filter((f) => f.at >= shownAt).length >= 3 &&
    sentOf(ws, 'vantorel.devices.list.request').filter((f) => f.at >= shownAt), 8000);
  check(polls && polls.at(-1).at - polls.at(-2).at >= 1800 && polls.at(-1).at - polls.at(-2).at <= 2600, 'while shown the panel asks for the list every 2 s',
    polls ? JSON.stringify(polls.map((f) => f.at - shownAt)) : 'fewer than 3 requests');

  // 512 frames asked for; the JACK server's period (256) is what the stream runs.
  await page.fill('#dev-buffer', '512');
  await page.click('#dev-buffer-apply');
  const result = await until(() => receivedOf(ws, 'vantorel.buffer.result').at(-1), 10000);
  same(result && [result.message.requested, result.message.actual, result.message.ok], [512, 256, true], 'the buffer result: requested 512, actual 256');
  const state = await until(async () => {
    const d = await page.evaluate(() => ({ ...document.getElementById('dev-buffer-state').dataset }));
    return d.requested === '512' && d.actual === '256' && d;
  }, 10000);
  check(Boolean(state), 'the panel shows requested 512 and actual 256', await text(page, '#dev-buffer-state'));
  const bufferRow = await text(page, '[data-result="buffer"]');
  check(bufferRow && bufferRow.includes('ok') && bufferRow.includes('512') && bufferRow.includes('256'), 'the buffer result is shown', bufferRow);
  await page.fill('#dev-buffer', '20');
  await page.press('#dev-buffer', 'Enter');
  check((await text(page, '#dev-buffer-error')).includes('32 to 8192'), 'a buffer outside 32..8192 is refused in the page');

  // Each request's result is shown: PulseAudio has no server here, so the output refuses to open with
  // it and shows the error; JACK again, and then the devices, show ok.
  const row = (what) => page.evaluate((w) => { const e = document.querySelector(`[data-result="${w}"]`); return e && { cls: e.className, text: e.textContent }; }, what);
  const outputApis = await page.evaluate(() => [...document.querySelectorAll('#dev-api-output option')].map((o) => o.value));
  check(outputApis.includes('ds'), 'PulseAudio is offered', JSON.stringify(outputApis));
  await page.selectOption('#dev-api-output', 'ds');
  const refusal = await until(() => receivedOf(ws, 'vantorel.api.result').find((f) => f.message.api === 'ds'), 15000);
  same(refusal && refusal.message.ok, false, 'PulseAudio without a server is refused');
  const refusedRow = await until(async () => { const r = await row('api-output'); return r && r.cls === 'error' && r; }, 5000);
  // Worded from the service's reason code, the audio library's own words beside it.
  const worded = (shown, message, what) => Boolean(shown) && Boolean(message) && typeof message.code === 'string' &&
    shown.text.startsWith(`${what}: audio does not start`) && (!message.args?.detail || shown.text.includes(message.args.detail));
  check(worded(refusedRow, refusal?.message, 'Audio API (output)'), 'the refusal shows why, in the page\'s language', JSON.stringify([refusedRow, refusal?.message]));
  // A new rate-conversion mode restarts audio too: with the output still on PulseAudio the restart fails,
  // and the panel says so with the service's error.
  const resultsFrom = Date.now();
  await page.selectOption('#dev-asrc', 'on');
  const asrcFailed = await until(() => receivedOf(ws, 'vantorel.asrc.result').find((f) => f.message.mode === 'on'), 15000);
  same(asrcFailed && asrcFailed.message.ok, false, 'rate conversion "on" cannot start audio with the output on PulseAudio');
  const asrcRow = await until(async () => { const r = await row('asrc'); return r && r.cls === 'error' && r; }, 5000);
  check(worded(asrcRow, asrcFailed?.message, 'Rate conversion'), 'and the panel shows the failure', JSON.stringify([asrcRow, asrcFailed?.message]));
  await page.selectOption('#dev-api-output', 'asio');
  const back = await until(async () => { const r = await row('api-output'); return r && r.cls === 'ok' && r; }, 15000);
  same(back && back.text, 'Audio API (output): ok', 'JACK again shows ok');
  await page.selectOption('#dev-asrc', 'auto');
  same((await until(async () => { const r = await row('asrc'); return r && r.cls === 'ok' && r; }, 15000))?.text, 'Rate conversion: ok', 'rate conversion "auto" on JACK shows ok');
  await page.selectOption('#dev-thread', 'highest');
  same((await until(async () => { const r = await row('priority'); return r && r.cls === 'ok' && r; }, 15000))?.text, 'Priority: ok', 'a new thread priority shows ok');
  // The priorities in force, worded from their codes, never in the service's own (Windows) words.
  const inForce = /^State: real time (on, process (high|real time|normal), audio thread highest|off: normal priority)$/;
  const priority = await until(async () => { const t = await text(page, '#dev-priority-state'); return t && inForce.test(t) && t; }, 5000);
  check(Boolean(priority), 'the priority state is worded in the page\'s language, never in the service\'s own words',
    String(priority ?? await text(page, '#dev-priority-state')));
  await page.selectOption('#dev-thread', 'time_critical');
  await until(() => receivedOf(ws, 'vantorel.priority.result').length >= 2, 15000);
  console.log(`the rate-conversion and priority results (with JACK between) took ${Date.now() - resultsFrom} ms`);
  await page.selectOption('#dev-device-input', '');
  same((await until(async () => { const r = await row('device-input'); return r && r.cls === 'ok' && r; }, 15000))?.text, 'Device (input): ok', 'the system default device shows ok');
  await page.selectOption('#dev-device-input', 'system');
  same(await until(() => page.evaluate(() => document.getElementById('dev-device-input').value === 'system' &&
    Number(document.getElementById('dev-buffer-state').dataset.actual) === 256), 15000), true, '"system" again, running 256 frames');
  await page.click('#dev-reset');
  same(Boolean(await until(() => sentOf(ws, 'vantorel.audio.reset_counters').length)), true, 'the reset button resets the counters');
  same(Boolean(await until(() => page.evaluate(() => document.getElementById('dev-xrun_underflows').textContent === '0'))), true, 'the counters read 0 after it');
  return ws;
}

async function about(page, ws) {
  await openPanel(page, 'about');
  const hiddenAt = Date.now();
  same(await until(async () => (await text(page, '#about-version')) === '35.0925' && '35.0925'), '35.0925', 'the version from "/api/status"');
  const serial = await text(page, '#about-serial');
  check(serial && (/^VANT[0-9a-f]{24}$/i.test(serial) || serial === 'not available'), 'the serial from "/api/status"', serial);
  await page.click('#about-check');
  const checked = await until(async () => { const t = await text(page, '#about-check-result'); return t && !t.endsWith('…') && t; }, 20000);
  check(checked && checked.startsWith('The check failed: '), 'an update server out of reach gives the check\'s failure text', checked);
  const posts = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/update/run') posts.push(r.method()); });
  await page.click('#about-install');
  same(await page.isVisible('#about-install-question'), true, 'installing asks first');
  await page.click('#about-install-cancel');
  same(await page.isVisible('#about-install-question'), false, 'cancel closes the question');
  same(posts, [], 'and nothing was started');
  await page.click('#about-install');
  await page.click('#about-install-confirm');
  const failed = await until(async () => { const t = await text(page, '#about-install-result'); return t && t.startsWith('The installation failed: ') && t; }, 20000);
  check(Boolean(failed) && failed.length > 'The installation failed: '.length, 'a failed installation shows its reason', await text(page, '#about-install-result'));
  same(posts, ['POST'], 'after the confirmation one POST to "/api/update/run"');
  // The devices panel is hidden: it asks no more. A request sent just before the switch may still be on
  // its way to this process for a moment, so the count starts at least 1 s after it and must then stay
  // put for more than one polling period.
  await until(() => Date.now() - hiddenAt > 1000, 2000);
  const requestsAtHide = sentOf(ws, 'vantorel.devices.list.request').length;
  const countedAt = Date.now();
  await until(() => Date.now() - countedAt > 2300, 4000);
  same(sentOf(ws, 'vantorel.devices.list.request').length, requestsAtHide, 'a hidden devices panel does not poll');
}

async function passwordOnTheMachine(page) {
  await openPanel(page, 'password');
  same(await text(page, '#pw-state'), 'No password is set: browsers on other computers are refused.', 'no password at first');
  same(await text(page, '#pw-save'), 'Set password', 'the button sets one');
  same(await page.isVisible('#pw-clear'), false, 'nothing to remove');
  await page.fill('#pw-new', FIRST);
  await page.fill('#pw-repeat', 'something else');
  await page.click('#pw-save');
  same(await text(page, '#pw-error'), 'The two entries differ.', 'differing entries are refused in the page');
  const me = async () => (await page.request.get(new URL('/api/me', base).href)).json();
  same((await me()).loginRequired, false, 'and nothing was set');
  const setTo = async (password, wanted) => {
    await page.fill('#pw-new', password);
    await page.fill('#pw-repeat', password);
    await page.click('#pw-save');
    return until(async () => (await text(page, '#pw-result')) === wanted);
  };
  check(await setTo(FIRST, 'The password is set.'), 'the password is set');
  same((await me()).loginRequired, true, '"/api/me" says a password is required');
  same(await text(page, '#pw-save'), 'Change password', 'the button now changes it');
  check(await setTo(SECOND, 'The password is changed; every sign-in from other computers has ended.'), 'the password is changed');
  await page.click('#pw-clear');
  const warning = await text(page, '#pw-clear-text');
  check(await page.isVisible('#pw-clear-warning') && warning.includes('refused'), 'clearing warns that remote browsers are then refused', warning);
  await page.click('#pw-clear-confirm');
  same(await until(async () => (await text(page, '#pw-result')) === 'The password is removed.'), true, 'the password is cleared');
  same((await me()).loginRequired, false, '"/api/me" says none is required');
  check(await setTo(FIRST, 'The password is set.'), 'set again for the other machine');
}

async function remoteBrowser(localPage, remote) {
  const { context, foreign } = await guardedContext(remote, { viewport: { width: 1280, height: 860 } }, remoteOrigin);
  const a = await context.newPage();
  const b = await context.newPage();
  // Tab b's timers run on a clock the test moves: its minute check comes without waiting a minute.
  await b.clock.install();
  const socketsA = watchSockets(a);
  const socketsB = watchSockets(b);
  await a.goto(remoteBase);
  same(await until(async () => (await view(a)) === 'login' && 'login'), 'login', 'another machine gets the sign-in form');
  await a.fill('#password', FIRST);
  await a.click('#login-submit');
  same(await until(async () => (await view(a)) === 'application' && 'application'), 'application', 'and signs in with the password');
  same(await attr(a, 'html', 'lang'), 'en', 'signed in, it reads the service\'s language');
  same(await a.isVisible('#nav-password'), true, 'a signed-in remote browser gets the password panel too');
  await b.goto(remoteBase);
  same(await until(async () => (await view(b)) === 'application' && 'application'), 'application', 'a second tab is signed in too');
  const wsA = await lastSocket(socketsA);
  const wsB = await lastSocket(socketsB);
  check(Boolean(wsA && wsB), 'both tabs have their channel open');

  // The machine itself changes the password: every session ends. The service keeps open channels
  // working, so it is the page that must notice.
  await localPage.fill('#pw-new', SECOND);
  await localPage.fill('#pw-repeat', SECOND);
  await localPage.click('#pw-save');
  await until(async () => (await text(localPage, '#pw-result'))?.startsWith('The password is changed'));
  await a.evaluate(() => window.dispatchEvent(new Event('focus')));
  same(await until(async () => (await view(a)) === 'login' && 'login', 5000), 'login', 'on focus the remote tab goes back to the sign-in form');
  same(await until(() => wsA.closed, 5000), true, 'and closes its WebSocket');
  same(await view(b), 'application', 'the other tab is still open before its minute is up');
  await b.clock.runFor(61000);
  same(await until(async () => (await view(b)) === 'login' && 'login', 5000), 'login', 'after a minute the other tab asked "/api/me" and shows the form');
  same(await until(() => wsB.closed, 5000), true, 'and has closed its WebSocket');
  await keyboardCheck(a, 'the remote sign-in form');
  same(foreign, [], 'the remote browser fetched nothing from elsewhere');
  await context.close();
}

// Screenshots, accessibility and keyboard checks of each panel, in both colour modes (the service's
// setting, not the browser's) and two sizes; one page per mode, resized for the second size.
async function panelShots(browser, page) {
  for (const mode of ['light', 'dark']) {
    await page.request.put(new URL('/api/config', base).href, { data: { 'ui.mode': mode } });
    const { context, foreign } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);
    const shot = await context.newPage();
    await shot.goto(base);
    await until(async () => (await view(shot)) === 'application');
    for (const [w, h] of [[1280, 860], [390, 844]]) {
      await shot.setViewportSize({ width: w, height: h });
      for (const id of PANELS) {
        await openPanel(shot, id);
        // Chosen from the navigation, low in it, the panel comes into sight with its state.
        if (w === 1280) {
          const sight = { devices: '#dev-api-input', password: '#pw-state', settings: '#set-lang', about: '#about-version' }[id];
          check(await shot.evaluate((s) => { const b = document.querySelector(s).getBoundingClientRect(); return b.top >= 0 && b.bottom <= window.innerHeight; }, sight),
            `the ${id} panel chosen from the navigation shows ${sight} in the window (${mode})`);
        }
        if (id === 'devices') await until(() => shot.evaluate(() => document.querySelectorAll('#dev-device-input option').length > 1));
        if (id === 'about') await until(async () => (await text(shot, '#about-version')) !== '—');
        await shot.evaluate(() => document.fonts.ready);
        await shot.screenshot({ path: path.join(shots, `${id}-${mode}-${w}x${h}.png`), fullPage: true });
        await axeCheck(shot, `the ${id} panel (${mode}, ${w}x${h})`);
        if (w === 1280 && mode === 'dark') await keyboardCheck(shot, `the ${id} panel`);
      }
    }
    same(foreign, [], `the panels (${mode}) fetch nothing from elsewhere`);
    await context.close();
  }
}

const browser = await launch(chromiumPath);
const remote = await launch(wrapper);
try {
  const { context, foreign } = await guardedContext(browser, { colorScheme: 'light', viewport: { width: 1280, height: 860 } }, origin);
  const page = await languageModeAndLayout(context);
  const ws = await devices(page);
  await about(page, ws);
  await passwordOnTheMachine(page);
  await remoteBrowser(page, remote);
  same(foreign, [], 'the machine\'s browser fetched nothing from elsewhere');
  await panelShots(browser, page);
  await context.close();
} catch (error) {
  check(false, 'the run completes', error.stack || String(error));
} finally {
  await browser.close();
  await remote.close();
  fs.rmSync(path.dirname(wrapper), { recursive: true, force: true });
}
process.exit(failureCount() ? 1 : 0);
