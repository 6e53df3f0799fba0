// The user manuals in seven languages, written from one source: the section files under sections/ (one
// file per section, each with its title and body in every language) and the parameter table the stage
// panels are built from (src/params/table.js with the texts of src/texts/). Stage sections are made from
// that table, so a unit, range or default is never typed twice.
//
// A section file default-exports { id, order, parent, panel, title: {de, ...}, body: {de, ...}, stages? }:
//   parent   the id of the section it belongs under, or null;
//   panel    the application's panel it documents (its help button opens "#" + panel, so id === panel),
//            or null;
//   stages   '*' or a list of stage kinds: one child section "stage-<kind>" per stage, with the stage's
//            title and summary and its parameter tables. A section file with the id "stage-<kind>" adds
//            its body to that stage's section.
// Body markup: paragraphs split by a blank line; lines starting "- " are list items; `code`, **bold** and
// [text](#id) links within the page. Everything else is text and is escaped.
//
// The build refuses the manuals (see manualFaults) when a language lacks a section's title or body, when a
// translated body is the English text unchanged (names and numbers aside), when a parameter of the table
// reaches no manual, when a panel of the application has no section, or when a page breaks its own rules
// (a link without target, over 40 KiB as stored).
//
//   node generate.mjs [--out dir] [--sections dir] [--table file] [--texts dir] [--panels dir]
// prints the faults and exits 1, or writes manual/user_manual_<lang>.html below --out (when given).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';
import WORDS from './words.js';

export const LANGUAGES = ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt'];
export const VERSION = '35.0925';
export const PAGE_BUDGET = 40 * 1024; // bytes as stored, gzip-compressed

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_PATHS = {
  sections: path.join(here, 'sections'),
  table: path.join(here, '../src/params/table.js'),
  texts: path.join(here, '../src/texts'),
  panels: path.join(here, '../src/panels'),
};

const jsFiles = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort() : []);
const load = async (file) => import(pathToFileURL(file).href);

// The panel ids of the application as its panel files declare them: a description is an object literal
// that names its id next to its group ({ id: 'presets', group: 'processing', ... }); panels made from the
// parameter table (an id written as `stage-${...}`) stand for one panel per stage of the table. Read from
// the source text, since the panel modules need a browser to be imported.
export function panelIdsOf(dir, stages) {
  const ids = new Set();
  for (const file of jsFiles(dir)) {
    const text = fs.readFileSync(path.join(dir, file), 'utf8');
    for (const m of text.matchAll(/\bid:\s*['"]([\w-]+)['"]\s*,\s*group:|\bgroup:\s*['"][\w-]+['"]\s*,\s*id:\s*['"]([\w-]+)['"]/g)) ids.add(m[1] || m[2]);
    if (/\bid:\s*`stage-\$\{/.test(text)) for (const s of stages) ids.add(`stage-${s.kind}`);
  }
  return [...ids];
}

export async function loadSources(paths = {}) {
  const p = { ...DEFAULT_PATHS, ...paths };
  const sections = [];
  for (const file of jsFiles(p.sections)) sections.push({ file, ...(await load(path.join(p.sections, file))).default });
  const stages = fs.existsSync(p.table) ? (await load(p.table)).STAGES || [] : [];
  const texts = {};
  for (const file of jsFiles(p.texts)) Object.assign(texts, (await load(path.join(p.texts, file))).default);
  return { sections, stages, texts, panelIds: panelIdsOf(p.panels, stages) };
}

// Every parameter of a stage with where it sits: [{ param, where: 'stage' | 'band' | 'side' }].
const paramsOf = (stage) => [
  ...(stage.params || []).map((param) => ({ param, where: 'stage' })),
  ...(stage.splits ? [{ param: stage.splits.param, where: 'splits' }] : []),
  ...((stage.bands && stage.bands.params) || []).map((param) => ({ param, where: 'band' })),
  ...((stage.sides && stage.sides.params) || []).map((param) => ({ param, where: 'side' })),
];

// What a body says once names and numbers are taken out: the part that must be translated.
const wording = (text) => String(text).replace(/`[^`]*`/g, ' ').replace(/"[^"]*"/g, ' ').replace(/\[[^\]]*\]\([^)]*\)/g, ' ')
  .replace(/[\d.,:%×+\-–—/()*]+/g, ' ').replace(/\s+/g, ' ').trim().toLowerCase();

// The section tree: the files' sections plus one generated section per stage of the table, in order.
function tree(src) {
  const byId = new Map(src.sections.map((s) => [s.id, s]));
  const all = src.sections.filter((s) => !/^stage-/.test(s.id) || !src.stages.some((st) => `stage-${st.kind}` === s.id));
  for (const s of src.sections) {
    if (!s.stages) continue;
    const kinds = s.stages === '*' ? src.stages.map((st) => st.kind) : s.stages;
    kinds.forEach((kind, i) => {
      const stage = src.stages.find((st) => st.kind === kind);
      if (!stage) return;
      const extra = byId.get(`stage-${kind}`);
      all.push({ id: `stage-${kind}`, order: s.order + (i + 1) / 1000, parent: s.id, panel: `stage-${kind}`, stage, extra });
    });
  }
  const children = (parent) => all.filter((s) => (s.parent || null) === parent).sort((a, b) => a.order - b.order || a.id.localeCompare(b.id));
  const ordered = [];
  const walk = (parent, depth) => {
    for (const s of children(parent)) {
      ordered.push({ ...s, depth });
      walk(s.id, depth + 1);
    }
  };
  walk(null, 0);
  return ordered;
}

export function sourceFaults(src) {
  const faults = [];
  const ids = new Map();
  const text = (key, lang) => src.texts[key] && src.texts[key][lang];
  for (const s of src.sections) {
    const where = s.file || s.id;
    if (typeof s.id !== 'string' || !/^[a-z0-9][a-z0-9-]*$/.test(s.id)) faults.push(`${where}: the id must be lower-case letters, digits and "-"`);
    if (ids.has(s.id)) faults.push(`${where}: the id "${s.id}" is also used by ${ids.get(s.id)}`);
    ids.set(s.id, where);
    if (typeof s.order !== 'number') faults.push(`${where}: the order must be a number`);
    if (s.panel && s.panel !== s.id) faults.push(`${where}: documents the panel "${s.panel}", so its id must be "${s.panel}" (the help button opens #${s.panel})`);
    const isStage = src.stages.some((st) => `stage-${st.kind}` === s.id);
    for (const lang of LANGUAGES) {
      if (!isStage && !(s.title && typeof s.title[lang] === 'string' && s.title[lang].trim())) faults.push(`${where}: lacks the ${lang} title`);
      if (!(s.body && typeof s.body[lang] === 'string' && s.body[lang].trim())) faults.push(`${where}: lacks the ${lang} body`);
      else if (lang !== 'en' && s.body.en && wording(s.body.en) && wording(s.body[lang]) === wording(s.body.en)) {
        faults.push(`${where}: the ${lang} body is the English text unchanged`);
      }
    }
  }
  for (const s of src.sections) {
    if (s.parent && !ids.has(s.parent)) faults.push(`${s.file || s.id}: its parent "${s.parent}" is no section`);
    if (Array.isArray(s.stages)) for (const k of s.stages) if (!src.stages.some((st) => st.kind === k)) faults.push(`${s.file}: the stage "${k}" is not in the parameter table`);
  }
  const placed = new Set(tree(src).filter((s) => s.stage).map((s) => s.stage.kind));
  for (const stage of src.stages) {
    for (const key of [stage.title, stage.summary, ...((stage.sides && stage.sides.titles) || [])]) {
      for (const lang of LANGUAGES) if (!text(key, lang)) faults.push(`stage ${stage.kind}: the text "${key}" lacks ${lang}`);
    }
    if (!placed.has(stage.kind)) {
      const keys = paramsOf(stage).map(({ param }) => param.key).join(', ');
      faults.push(`stage ${stage.kind}: its parameters (${keys}) are in no manual (no section lists the stage)`);
    }
    for (const { param } of paramsOf(stage)) {
      for (const key of [param.name, param.help, ...(param.choices || [])]) {
        for (const lang of LANGUAGES) if (!text(key, lang)) faults.push(`stage ${stage.kind}, parameter ${param.key}: the text "${key}" lacks ${lang}`);
      }
    }
  }
  const documented = new Set([...ids.keys(), ...[...placed].map((k) => `stage-${k}`)]);
  for (const panel of src.panelIds) if (!documented.has(panel)) faults.push(`panel "${panel}": no manual section documents it`);
  return faults;
}

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function inline(text) {
  return escapeHtml(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\[([^\]]+)\]\(#([\w-]+)\)/g, '<a href="#$2">$1</a>');
}

export function markup(body) {
  return String(body).trim().split(/\n\s*\n/).map((block) => {
    const lines = block.split('\n').map((l) => l.trim()).filter(Boolean);
    if (lines.every((l) => l.startsWith('- '))) return `<ul>${lines.map((l) => `<li>${inline(l.slice(2))}</li>`).join('')}</ul>`;
    return `<p>${inline(lines.join(' '))}</p>`;
  }).join('\n');
}

function renderer(src, lang) {
  const word = (key, vars = {}) => WORDS[key][lang].replace(/\{(\w+)\}/g, (w, n) => (n in vars ? vars[n] : w));
  const t = (key) => (src.texts[key] && src.texts[key][lang]) || key;
  const number = new Intl.NumberFormat(lang, { useGrouping: false, maximumFractionDigits: 6 });
  const num = (v) => (typeof v === 'number' ? number.format(v) : String(v));
  const bound = (b) => {
    if (b && typeof b === 'object' && 'rate' in b) {
      const f = `${num(b.rate)} × ${word('sampleRate')}`;
      return b.cap !== undefined ? `${f}, ${word('atMost', { value: num(b.cap) })}` : f;
    }
    return b === undefined ? '' : num(b);
  };
  const cells = (p, keyText = p.key) => {
    const choices = p.choices || [];
    let range = '–';
    let deflt = p.default === undefined ? '–' : [].concat(p.default).map(num).join(' / ');
    let meaning = escapeHtml(t(p.help));
    if (p.type === 'switch') {
      range = word('onOff');
      if (p.default !== undefined) deflt = word(p.default ? 'on' : 'off');
    } else if (p.type === 'readout') {
      meaning = `${escapeHtml(word('readout'))}: ${meaning}`;
    } else if (p.type === 'choice') {
      range = `${num(0)} … ${num(choices.length - 1)}`;
      if (!Array.isArray(p.default) && choices[p.default] !== undefined) deflt = `${num(p.default)} (${t(choices[p.default])})`;
      meaning += `<ul>${choices.map((c, i) => `<li>${num(i)} = ${escapeHtml(t(c))}</li>`).join('')}</ul>`;
    } else if (p.min !== undefined || p.max !== undefined) {
      range = `${bound(p.min)} … ${bound(p.max)}`;
    }
    return `<tr><th scope="row">${escapeHtml(t(p.name))} <code>${escapeHtml(keyText)}</code></th><td>${escapeHtml(p.unit || '')}</td>`
      + `<td>${escapeHtml(range)}</td><td>${escapeHtml(deflt)}</td><td>${meaning}</td></tr>`;
  };
  const table = (caption, rows) => `<table><caption>${escapeHtml(caption)}</caption><thead><tr><th scope="col">${word('parameter')}</th>`
    + `<th scope="col">${word('unit')}</th><th scope="col">${word('range')}</th><th scope="col">${word('default')}</th>`
    + `<th scope="col">${word('meaning')}</th></tr></thead><tbody>${rows.join('')}</tbody></table>`;
  const stageBody = (stage, extra) => {
    let html = `<p>${escapeHtml(t(stage.summary))}</p>`;
    if (extra) html += markup(extra.body[lang]);
    const own = (stage.params || []).map((p) => cells(p));
    // Crossover frequencies: one key per split ("split0" to "split7"), one row for all of them.
    if (stage.splits) own.push(cells(stage.splits.param, `${stage.splits.prefix}0 … ${stage.splits.prefix}${stage.splits.count - 1}`));
    html += table(word('stageParams'), own);
    const { bands, sides } = stage;
    if (bands) {
      const [lo, hi] = bands.bandLimit || ['?', '?'];
      const caption = typeof bands.count === 'number' ? word('perBand', { count: num(bands.count) })
        : word('perBandCount', { key: bands.count, min: num(lo), max: num(hi) });
      html += table(caption, (bands.params || []).map((p) => cells(p)));
    }
    if (sides) {
      const names = (sides.titles || sides.names).map((n) => (sides.titles ? t(n) : n)).join(', ');
      html += table(word('perSide', { names }), (sides.params || []).map((p) => cells(p)));
    }
    if (stage.solo) html += `<p>${escapeHtml(word('solo'))}</p>`;
    return html;
  };
  const titleOf = (s) => (s.stage ? t(s.stage.title) : s.title[lang]);
  return { word, titleOf, stageBody };
}

const STYLE = `:root{color-scheme:light dark;--bg:#fff;--text:#1c1f24;--muted:#5b6270;--border:#d5d9e0;--card:#f4f6f9;--accent:#4338ca}
@media (prefers-color-scheme:dark){:root{--bg:#14161a;--text:#e6e8ec;--muted:#a2a9b6;--border:#343a44;--card:#1d2026;--accent:#a5b4fc}}
body{margin:0 auto;max-width:60rem;padding:1rem 1.25rem 3rem;background:var(--bg);color:var(--text);font:16px/1.5 'Inter',system-ui,sans-serif}
a{color:var(--accent)}a:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
h1{font-size:1.7rem;margin:.5rem 0}h2{font-size:1.35rem;margin-top:2.2rem;border-bottom:1px solid var(--border)}h3{font-size:1.15rem;margin-top:1.6rem}h4{font-size:1rem}
nav{background:var(--card);border:1px solid var(--border);border-radius:8px;padding:.25rem 1rem}nav ol{padding-left:1.25rem;margin:.25rem 0}
code{font-family:ui-monospace,monospace;font-size:.9em;background:var(--card);border-radius:3px;padding:0 .2em}
table{border-collapse:collapse;width:100%;margin:.75rem 0;font-size:.9rem}caption{text-align:left;font-weight:600;padding:.25rem 0}
th,td{border:1px solid var(--border);padding:.3rem .45rem;text-align:left;vertical-align:top}thead th{background:var(--card)}
td ul{margin:.25rem 0;padding-left:1.1rem}.version{color:var(--muted)}`;

export function renderPage(src, lang) {
  const r = renderer(src, lang);
  const sections = tree(src);
  const toc = (parent) => {
    const items = sections.filter((s) => (s.parent || null) === parent);
    return items.length ? `<ol>${items.map((s) => `<li><a href="#${s.id}">${escapeHtml(r.titleOf(s))}</a>${toc(s.id)}</li>`).join('')}</ol>` : '';
  };
  const body = sections.map((s) => {
    const h = `h${Math.min(s.depth + 2, 6)}`;
    const content = s.stage ? r.stageBody(s.stage, s.extra) : markup(s.body[lang]);
    return `<section aria-labelledby="${s.id}"><${h} id="${s.id}">${escapeHtml(r.titleOf(s))}</${h}>\n${content}</section>`;
  }).join('\n');
  return `<!DOCTYPE html>\n<html lang="${lang}">\n<head>\n<meta charset="utf-8">\n<meta name="viewport" content="width=device-width, initial-scale=1">\n`
    + `<title>${escapeHtml(r.word('title'))}</title>\n<style>${STYLE}</style>\n</head>\n<body>\n<header><h1>${escapeHtml(r.word('title'))}</h1>`
    + `<p class="version">${r.word('version')} ${VERSION}</p></header>\n<nav aria-labelledby="contents"><h2 id="contents">${r.word('contents')}</h2>${toc(null)}</nav>\n`
    + `<main>\n${body}\n</main>\n</body>\n</html>\n`;
}

// The rules a written page keeps: every in-page link has its target, and it fits its budget as stored.
export function pageFaults(html, lang) {
  const faults = [];
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  for (const m of html.matchAll(/href="([^"]*)"/g)) {
    if (!m[1].startsWith('#')) faults.push(`user_manual_${lang}.html: the link "${m[1]}" leaves the page`);
    else if (!ids.has(m[1].slice(1))) faults.push(`user_manual_${lang}.html: the link "${m[1]}" has no target`);
  }
  if (/(src|href)="(https?:)?\/\//.test(html) || /url\(/.test(html)) faults.push(`user_manual_${lang}.html: requests something outside the page`);
  const stored = zlib.gzipSync(html, { level: 9 }).length;
  if (stored > PAGE_BUDGET) faults.push(`user_manual_${lang}.html: ${stored} bytes as stored, over ${PAGE_BUDGET}`);
  return faults;
}

// The faults of the sources and of the seven pages, and the pages themselves when there are none.
export async function buildManuals(paths = {}) {
  const src = await loadSources(paths);
  const faults = sourceFaults(src);
  if (faults.length) return { faults, pages: {} };
  const pages = {};
  for (const lang of LANGUAGES) {
    pages[lang] = renderPage(src, lang);
    faults.push(...pageFaults(pages[lang], lang));
  }
  return { faults, pages };
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const args = {};
  for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = path.resolve(process.argv[i + 1]);
  const { out, ...paths } = args;
  const { faults, pages } = await buildManuals(paths);
  for (const f of faults) console.error(f);
  if (faults.length) process.exit(1);
  if (out) {
    fs.mkdirSync(path.join(out, 'manual'), { recursive: true });
    for (const [lang, html] of Object.entries(pages)) fs.writeFileSync(path.join(out, 'manual', `user_manual_${lang}.html`), html);
  }
}
