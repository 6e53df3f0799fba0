// From a change in one tab to the repaint in another: a benchmark, not a test.
//
//   node web/bench/two-tabs-bench.mjs <application URL> [--changes 100]
//
// Needs a running service (opened on the machine itself, or signed in) and the browser tests' node
// packages (backend/tests/browser, installed by scripts/bootstrap); drives Debian's chromium headless
// (CHROMIUM overrides the path). Tabs A and B both show the glue compressor. For each change A's slider
// takes one arrow key (up and down in turn); the time runs from just before that key reaches the slider in
// A to the first animation frame in B after B's value text changed (the frame that paints it), both read
// on the machine's clock. Changes are at least 60 ms apart, so the 50 ms drag throttle never holds one back.
// Target: median under 200 ms. Prints median, 95th percentile and maximum; exits 1 when the target is missed.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../backend/tests/browser/package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const url = args.find((a) => !a.startsWith('--'));
const countAt = args.indexOf('--changes');
const changes = countAt >= 0 ? Number(args[countAt + 1]) : 100;
if (!url || !(changes > 0)) {
  console.error('usage: node two-tabs-bench.mjs <application URL> [--changes N]');
  process.exit(2);
}
const TARGET_MS = 200;
const WAIT_MS = 5000;
const GAP_MS = 60;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(context) {
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const deadline = Date.now() + 15000;
  for (;;) {
    const ready = await page.evaluate(() => document.getElementById('app')?.dataset.view === 'application' &&
      /\d/.test(document.getElementById('glue-ratio-value')?.textContent || ''));
    if (ready) break;
    if (Date.now() > deadline) throw new Error('the application did not open with its values (is the page on this machine, or signed in?)');
    await sleep(100);
  }
  await page.click('#nav-stage-glue');
  return page;
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
let exitCode = 0;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const a = await open(context);
  const b = await open(context);
  // B notes the frame after each change of the ratio's value text.
  await b.evaluate(() => {
    window.__painted = [];
    const target = document.getElementById('glue-ratio-value');
    new MutationObserver(() => {
      requestAnimationFrame(() => window.__painted.push(performance.timeOrigin + performance.now()));
    }).observe(target, { childList: true, characterData: true, subtree: true });
  });
  // From the bottom of the range, so that every arrow moves the value (1.0, 1.1, 1.0, ...).
  await a.focus('#glue-ratio');
  await a.keyboard.press('Home');
  await sleep(200);
  const latencies = [];
  for (let i = 0; i < changes; i++) {
    const before = await b.evaluate(() => window.__painted.length);
    const sentAt = await a.evaluate((key) => {
      const slider = document.getElementById('glue-ratio');
      const at = performance.timeOrigin + performance.now();
      slider.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      return at;
    }, i % 2 ? 'ArrowDown' : 'ArrowUp');
    const deadline = Date.now() + WAIT_MS;
    let painted = null;
    while (painted === null) {
      painted = await b.evaluate((n) => (window.__painted.length > n ? window.__painted[n] : null), before);
      if (painted === null && Date.now() > deadline) throw new Error(`change ${i + 1} did not reach tab B within ${WAIT_MS} ms`);
    }
    latencies.push(painted - sentAt);
    await sleep(GAP_MS);
  }
  latencies.sort((x, y) => x - y);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  const median = latencies.length % 2 ? latencies[(latencies.length - 1) / 2]
    : (latencies[latencies.length / 2 - 1] + latencies[latencies.length / 2]) / 2;
  const ok = median < TARGET_MS;
  console.log(`${ok ? 'ok  ' : 'OVER'} change in tab A to repaint in tab B over ${latencies.length} changes: median ${median.toFixed(1)} ms (target < ${TARGET_MS}), p95 ${at(0.95).toFixed(1)} ms, max ${latencies.at(-1).toFixed(1)} ms, min ${latencies[0].toFixed(1)} ms`);
  if (!ok) exitCode = 1;
  await context.close();
} catch (error) {
  console.error(error.stack || String(error));
  exitCode = 1;
} finally {
  await browser.close();
}
process.exit(exitCode);
