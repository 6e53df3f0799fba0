// The user manuals in headless Chromium against a running service, on the machine itself:
//   node manuals.mjs <base URL> <screenshot folder>
// Each of the seven pages as the service sends it (status, type, encoding, cache header); in the browser
// its language, its in-page links, its heading order, its tables' header cells, nothing fetched from
// elsewhere, axe-core, and a screenshot. Then the application in each of the seven UI languages: every
// panel's help link names its language's manual and a heading there, and opening the shown panel's link
// lands on that heading. Prints one line per check and exits non-zero when any failed; every wait is bounded.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, same, until, failureCount, view, guardedContext, axeCheck, bound } from './checks.mjs';

const [base, shots] = process.argv.slice(2);
if (!base || !shots) {
  console.error('usage: node manuals.mjs <base URL> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const origin = new URL(base).origin;
const LANGUAGES = ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt'];

// The reply's status and headers exactly as sent (the browser would hide the encoding).
function head(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, (reply) => {
      reply.resume();
      resolve({ status: reply.statusCode, headers: reply.headers });
    });
    request.setTimeout(bound, () => request.destroy(new Error(`no answer from ${url}`)));
    request.on('error', reject);
  });
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  // The ids of the headings of each manual, for the help links below.
  const headings = {};
  for (const lang of LANGUAGES) {
    const url = `${base}manual/user_manual_${lang}.html`;
    const reply = await head(url);
    same([reply.status, reply.headers['content-type'], reply.headers['content-encoding'], reply.headers['cache-control']],
      [200, 'text/html; charset=utf-8', 'gzip', 'no-cache, must-revalidate'], `${lang}: the manual is served as HTML, gzip, no-cache`);

    const scheme = lang === 'en' ? 'dark' : 'light';
    const { context, foreign } = await guardedContext(browser, { colorScheme: scheme, viewport: { width: 1000, height: 900 } }, origin);
    const page = await context.newPage();
    await page.goto(url);
    const facts = await page.evaluate(() => {
      const ids = new Set([...document.querySelectorAll('[id]')].map((e) => e.id));
      const links = [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href'));
      const levels = [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((h) => Number(h.tagName[1]));
      return {
        lang: document.documentElement.lang,
        broken: links.filter((h) => !h.startsWith('#') || !ids.has(h.slice(1))),
        links: links.length,
        skips: levels.filter((l, i) => (i === 0 ? l !== 1 : l > levels[i - 1] + 1)).length,
        headless: [...document.querySelectorAll('table')].filter((t) => !t.querySelector('thead th[scope="col"]')).length,
        tables: document.querySelectorAll('table').length,
        headings: [...document.querySelectorAll('h1[id], h2[id], h3[id], h4[id], h5[id], h6[id]')].map((h) => h.id),
      };
    });
    headings[lang] = facts.headings;
    same(facts.lang, lang, `${lang}: the page's lang`);
    check(facts.links > 20 && facts.broken.length === 0, `${lang}: every in-page link resolves`, JSON.stringify(facts.broken));
    same(facts.skips, 0, `${lang}: headings go down one level at a time, starting at h1`);
    check(facts.tables > 0 && facts.headless === 0, `${lang}: every table has header cells`, `${facts.headless} of ${facts.tables} without`);
    await axeCheck(page, `the ${lang} manual (${scheme})`);
    await page.screenshot({ path: path.join(shots, `manual-${lang}-${scheme}.png`) });
    same(foreign, [], `${lang}: the manual fetches nothing from elsewhere`);
    await context.close();
  }

  // The application in each language: its help links, and the shown panel's opened in a new tab.
  const { context, foreign } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);
  const page = await context.newPage();
  await page.goto(base);
  check(Boolean(await until(async () => (await view(page)) === 'application')), 'the application opens on the machine itself');
  for (const lang of LANGUAGES) {
    const stored = await page.evaluate(async (l) => (await fetch('/api/config', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ 'ui.lang': l }) })).status, lang);
    same(stored, 200, `${lang}: the UI language is stored`);
    await page.reload();
    const ready = await until(async () => (await view(page)) === 'application' && (await page.evaluate(() => document.documentElement.lang)) === lang);
    check(Boolean(ready), `${lang}: the application shows in that language`);
    const links = await page.evaluate(() => [...document.querySelectorAll('section.panel')].map((s) => ({
      panel: s.id.replace(/^panel-/, ''), href: s.querySelector('.panel-head a.help')?.getAttribute('href') ?? null })));
    check(links.length > 0, `${lang}: the application has panels`);
    const wrong = links.filter(({ panel, href }) => href !== `/manual/user_manual_${lang}.html#${panel}` || !headings[lang].includes(panel));
    same(wrong, [], `${lang}: every panel's help link names its heading in the ${lang} manual`);

    const shown = await page.evaluate(() => document.querySelector('section.panel:not([hidden])').id.replace(/^panel-/, ''));
    const [tab] = await Promise.all([context.waitForEvent('page', { timeout: bound }),
      page.click(`#panel-${shown} a.help`)]);
    // A new tab starts as about:blank: wait for the manual itself.
    await tab.waitForURL((u) => u.pathname.startsWith('/manual/'), { waitUntil: 'domcontentloaded', timeout: bound });
    const landed = await tab.evaluate(() => {
      const target = document.getElementById(location.hash.slice(1));
      return { path: location.pathname, hash: location.hash, lang: document.documentElement.lang, heading: target ? target.tagName : null };
    });
    check(landed.path === `/manual/user_manual_${lang}.html` && landed.hash === `#${shown}` && landed.lang === lang && /^H[1-6]$/.test(landed.heading || ''),
      `${lang}: the help link of "${shown}" lands on its heading`, JSON.stringify(landed));
    await tab.close();
  }
  same(foreign, [], 'the application and the manuals it opened fetched nothing from elsewhere');
  await context.close();
} finally {
  await browser.close();
}
process.exit(failureCount() ? 1 : 0);
