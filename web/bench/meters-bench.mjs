// The application's cost in the browser while meters flow: a benchmark, not a test.
//
//   node web/bench/meters-bench.mjs <application URL> [--heap-minutes 5] [--panel <panel id>]
//
// --panel opens that panel (its navigation button "#nav-<id>") before measuring, so a panel that polls
// the service while shown (streams: its list every second) is measured with the meters' ticks.
//
// Needs a running service whose engine hears a tone (so every meter moves and ticks come at 20 Hz) and
// the browser tests' node packages (backend/tests/browser, installed by scripts/bootstrap): it drives
// Debian's chromium (CHROMIUM overrides the path) headless and reads Chromium's own counters over CDP.
// Targets, each printed with its figure and "ok" or "OVER":
//   - main-thread task time at most 150 ms in every second of the first 60 s (CDP TaskDuration),
//   - no long task (over 50 ms) after load,
//   - the script heap after the given minutes (5 by default) within 5 MB of its size at 30 s, both
//     measured after a garbage collection.
// Exits 1 when a target is missed.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../backend/tests/browser/package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const heapMinutesAt = args.indexOf('--heap-minutes');
const heapMinutes = heapMinutesAt >= 0 ? Number(args[heapMinutesAt + 1]) : 5;
const panelAt = args.indexOf('--panel');
const panel = panelAt >= 0 ? args[panelAt + 1] : null;
const url = args.find((a, i) => !a.startsWith('--') && (heapMinutesAt < 0 || i !== heapMinutesAt + 1) && (panelAt < 0 || i !== panelAt + 1));
if (!url || !(heapMinutes * 60 > 30) || (panelAt >= 0 && !panel)) {
  console.error('usage: node meters-bench.mjs <application URL> [--heap-minutes N, more than 0.5] [--panel ID]');
  process.exit(2);
}

const TASK_BUDGET_MS = 150;
const LONG_TASK_MS = 50;
const HEAP_GROWTH_BYTES = 5 * 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let missed = 0;
function report(ok, text) {
  console.log(`${ok ? 'ok  ' : 'OVER'} ${text}`);
  if (!ok) missed++;
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  let ticks = 0;
  let lists = 0; // replies the open panel asked for (streams: one a second)
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    if (typeof f.payload !== 'string') return;
    if (f.payload.includes('"vantorel.meters.tick"')) ticks++;
    else if (f.payload.includes('"type":"vantorel.streams.list"')) lists++;
  }));
  // Long tasks from the moment the document exists; those of the load itself are left out below.
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name)?.value ?? 0;
  const heapAfterCollection = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return metric('JSHeapUsedSize');
  };

  await page.goto(url, { waitUntil: 'load' });
  const loadedAt = await page.evaluate(() => performance.now());
  const deadline = Date.now() + 15000;
  while ((await page.evaluate(() => document.getElementById('app')?.dataset.view)) !== 'application') {
    if (Date.now() > deadline) throw new Error('the application did not open (is the page on this machine, or signed in?)');
    await sleep(100);
  }
  if (panel) {
    await page.click(`#nav-${panel}`);
    await page.waitForSelector(`#panel-${panel}:not([hidden])`, { timeout: 5000 });
    console.log(`panel: ${panel}`);
  }
  const started = Date.now();

  // 60 one-second windows of main-thread task time.
  const perSecond = [];
  let previous = await metric('TaskDuration');
  let nextAt = started + 1000;
  let heapAt30 = null;
  const ticksAtStart = ticks;
  const listsAtStart = lists;
  for (let second = 0; second < 60; second++) {
    await sleep(Math.max(0, nextAt - Date.now()));
    nextAt += 1000;
    const now = await metric('TaskDuration');
    perSecond.push((now - previous) * 1000);
    previous = now;
    if (second === 29) heapAt30 = await heapAfterCollection();
  }
  // The collection for the heap figure runs on the main thread, in the window after second 30: that
  // second is left out.
  perSecond.splice(30, 1);
  const tickRate = (ticks - ticksAtStart) / ((Date.now() - started) / 1000);
  const worst = Math.max(...perSecond);
  const mean = perSecond.reduce((a, b) => a + b, 0) / perSecond.length;
  const sorted = [...perSecond].sort((a, b) => a - b);
  console.log(`ticks: ${tickRate.toFixed(1)} per second`);
  if (panel) console.log(`stream lists received: ${((lists - listsAtStart) / ((Date.now() - started) / 1000)).toFixed(2)} per second`);
  console.log(`task time per second (ms): median ${sorted[29].toFixed(1)}, 90th percentile ${sorted[53].toFixed(1)}; by second: ${perSecond.map((v) => v.toFixed(0)).join(' ')}`);
  report(worst <= TASK_BUDGET_MS, `main-thread task time over 60 s: worst second ${worst.toFixed(1)} ms, mean ${mean.toFixed(1)} ms (59 seconds: the one with the heap's garbage collection left out; budget ${TASK_BUDGET_MS} ms per second)`);

  await sleep(Math.max(0, started + heapMinutes * 60000 - Date.now()));
  const heapLater = await heapAfterCollection();
  const growth = heapLater - heapAt30;
  report(growth <= HEAP_GROWTH_BYTES, `script heap: ${(heapAt30 / 1048576).toFixed(2)} MB at 30 s, ${(heapLater / 1048576).toFixed(2)} MB after ${heapMinutes} min (growth ${(growth / 1048576).toFixed(2)} MB, limit 5 MB)`);

  const longTasks = (await page.evaluate(() => window.__longTasks)).filter((t) => t.start > loadedAt);
  if (longTasks.length) console.log(`long tasks (ms after load: duration): ${longTasks.map((t) => `${(t.start - loadedAt).toFixed(0)}: ${t.duration.toFixed(0)}`).join(', ')}`);
  report(longTasks.length === 0, `long tasks after load: ${longTasks.length}${longTasks.length ? ' (longest ' + Math.max(...longTasks.map((t) => t.duration)).toFixed(0) + ' ms)' : ''} (limit: none over ${LONG_TASK_MS} ms)`);
} finally {
  await browser.close();
}
process.exit(missed ? 1 : 0);
