// What the browser tests share: checks that print one line each ("ok ..." or "FAIL ..."), bounded
// waits, a browser context that may load nothing from elsewhere, a record of a page's WebSocket frames,
// accessibility and keyboard checks, and screenshots in both colour schemes and two sizes.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const bound = 15000;
let failures = 0;
export const failureCount = () => failures;

export function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok' : 'FAIL'} ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failures++;
}
export function same(got, want, what) {
  check(JSON.stringify(got) === JSON.stringify(want), what, `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}
// Waits until fn() returns a truthy value; returns it, or null after the bound.
export async function until(fn, ms = bound) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
}
// Sends a message through the page's own channel once it is open: the page may show the application
// before its WebSocket is up, and until then its send() refuses (false) rather than queue.
export async function sendOnceOpen(page, message) {
  const sent = await until(() => page.evaluate((m) => window.vantorel?.send(m) === true, message));
  check(Boolean(sent), `the page sends ${message.type} once its channel is open`);
}
export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
export const view = (page) => page.evaluate(() => document.getElementById('app')?.dataset.view ?? null);

// A context whose pages may load nothing from elsewhere: such requests are aborted and counted.
export async function guardedContext(browser, options, origin) {
  const context = await browser.newContext(options);
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) {
      foreign.push(url.href);
      return route.abort();
    }
    return route.continue();
  });
  return { context, foreign };
}

// A headless browser gives a tab behind another about one animation frame a second, and a pointer action
// waits for two frames in which its element stays put: about two seconds a click. A tab whose pointer
// actions come through this brings itself to the front first, as the operator's own tab is in front when
// it is clicked; a tab read afterwards (its meters draw only in front) is brought back by its own action.
export function frontOnPointer(page) {
  for (const action of ['click', 'check', 'uncheck', 'dblclick', 'hover']) {
    const original = page[action].bind(page);
    page[action] = async (...args) => {
      await page.bringToFront();
      return original(...args);
    };
  }
  return page;
}

// Every WebSocket of a page with the frames it sent and received, parsed where they are JSON.
export function watchSockets(page) {
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), sent: [], received: [], closed: false, opened: Date.now() };
    sockets.push(entry);
    const parse = (payload) => {
      try {
        return JSON.parse(payload);
      } catch {
        return { raw: String(payload) };
      }
    };
    ws.on('framesent', (f) => entry.sent.push({ at: Date.now(), message: parse(f.payload) }));
    ws.on('framereceived', (f) => entry.received.push({ at: Date.now(), message: parse(f.payload) }));
    ws.on('close', () => { entry.closed = true; });
  });
  return sockets;
}

// The application's colours follow the service-wide "ui.mode" (seeded "dark") over the browser's
// scheme, read when a page loads: screenshots of it in one scheme set the mode first. The machine
// itself may change the setting without signing in.
export async function setColourMode(context, base, mode) {
  const reply = await context.request.put(new URL('/api/config', base).href, { data: { 'ui.mode': mode } });
  same(reply.status(), 200, `the service's colour mode is set to ${mode}`);
}

// Screenshots of one view in both colour schemes at two window sizes, each checked by axe-core: one page
// per scheme, resized for the second size. With setMode the service's colour mode is set to each
// scheme first (a view of the application); without it the browser's scheme decides (a sign-in view).
// The mode is left at "dark", the seeded value.
export async function screenshots(browser, shots, url, name, prepare, origin, { setMode = false } = {}) {
  for (const scheme of ['light', 'dark']) {
    const { context, foreign } = await guardedContext(browser, { colorScheme: scheme, viewport: { width: 1280, height: 860 } }, origin);
    if (setMode) await setColourMode(context, url, scheme);
    const page = await context.newPage();
    await page.goto(url);
    for (const [w, h] of [[1280, 860], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      await prepare(page);
      if (setMode && w === 1280) same(await page.evaluate(() => document.documentElement.dataset.mode), scheme, `${name} shows in ${scheme} colours`);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(shots, `${name}-${scheme}-${w}x${h}.png`), fullPage: true });
      await axeCheck(page, `${name} (${scheme}, ${w}x${h})`);
    }
    same(foreign, [], `${name} (${scheme}) fetches nothing from elsewhere`);
    await context.close();
  }
}

export async function axeCheck(page, what) {
  // Added once per loaded page: axe-core is half a megabyte of script, and the screenshot loops judge the
  // same page eight times over.
  if (!(await page.evaluate(() => typeof window.axe === 'object' && typeof window.axe.run === 'function'))) {
    await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
  }
  const result = await page.evaluate(async () => {
    // Hidden panels are left out: axe judges only what is shown, and walking every built panel of the
    // application makes each run about half as long again.
    // eslint-disable-next-line no-undef
    const r = await axe.run({ exclude: [['section.panel[hidden]']] }, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  same(result, [], `axe-core finds no serious or critical violation on ${what}`);
}

// Tabs through the page: every control is reached, shows a visible focus ring and has a name.
export async function keyboardCheck(page, what) {
  const controls = await page.evaluate(() => [...document.querySelectorAll('button, input, a[href], select, textarea')]
    .filter((e) => !e.disabled && e.offsetParent !== null).map((e) => e.id || e.textContent.trim()));
  const reached = new Set();
  for (let i = 0; i < controls.length + 3; i++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      const style = getComputedStyle(e);
      const label = e.labels && e.labels.length ? e.labels[0].textContent : '';
      return { key: e.id || e.textContent.trim(), ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
        name: (e.getAttribute('aria-label') || label || e.textContent || e.getAttribute('alt') || '').trim() };
    });
    if (!focused) continue;
    reached.add(focused.key);
    check(focused.ring, `${what}: "${focused.key}" shows a visible focus ring`);
    check(focused.name.length > 0, `${what}: "${focused.key}" has an accessible name`);
  }
  same(controls.filter((c) => !reached.has(c)), [], `${what}: every control is reached with the keyboard`);
}
