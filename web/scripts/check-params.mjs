// Run by the build: every stage and parameter of the parameter table has its texts (title, summary, name,
// meaning, choice names, side names) in every language, and its numbers make sense (a default inside its
// range at 48000 Hz, a step above 0). Exits non-zero with the list of faults.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const LANGUAGES = ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt'];
const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '../src');

async function textTable() {
  const table = {};
  const dir = path.join(src, 'texts');
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    Object.assign(table, (await import(pathToFileURL(path.join(dir, file)).href)).default);
  }
  return table;
}

// Every param of a stage with where it sits: [label, param, count of band or side values].
function paramsOf(stage) {
  const list = stage.params.map((p) => [`${stage.kind}.${p.key}`, p, 1]);
  if (stage.splits) list.push([`${stage.kind}.splits`, stage.splits.param, stage.splits.count]);
  if (stage.bands) {
    const count = typeof stage.bands.count === 'number' ? stage.bands.count : stage.bands.bandLimit[1];
    for (const p of stage.bands.params) list.push([`${stage.kind}.bands.${p.key}`, p, count]);
  }
  if (stage.sides) for (const p of stage.sides.params) list.push([`${stage.kind}.sides.${p.key}`, p, stage.sides.names.length]);
  return list;
}

export async function paramFaults() {
  const { STAGES, resolveRange, defaultOf } = await import(pathToFileURL(path.join(src, 'params/table.js')).href);
  const texts = await textTable();
  const faults = [];
  const needText = (where, key) => {
    const entry = texts[key];
    if (!entry) faults.push(`${where}: text "${key}" is missing`);
    else for (const lang of LANGUAGES) if (typeof entry[lang] !== 'string' || !entry[lang].trim()) faults.push(`${where}: text "${key}" lacks ${lang}`);
  };
  for (const stage of STAGES) {
    needText(stage.kind, stage.title);
    needText(stage.kind, stage.summary);
    for (const key of (stage.sides && stage.sides.titles) || []) needText(stage.kind, key);
    for (const [where, p, count] of paramsOf(stage)) {
      needText(where, p.name);
      needText(where, p.help);
      for (const c of p.choices || []) needText(where, c);
      if (p.type === 'choice' && (!p.choices || p.max !== p.choices.length - 1)) faults.push(`${where}: choices do not cover ${p.min}..${p.max}`);
      if (p.type !== 'number' && p.type !== 'choice') continue;
      if (!(p.step > 0)) faults.push(`${where}: step must be above 0`);
      for (const rate of [32000, 48000, 192000]) {
        const { min, max } = resolveRange(p, rate);
        if (!(min < max)) faults.push(`${where}: empty range at ${rate} Hz`);
        // Defaults are the engine's at its default rate; a lower rate may clamp a high one (16 kHz at 32 kHz).
        for (let i = 0; i < count && rate === 48000; i++) {
          const d = defaultOf(p, i);
          if (typeof d !== 'number' || d < min || d > max) faults.push(`${where}: default ${d} (index ${i}) outside ${min}..${max} at ${rate} Hz`);
        }
      }
    }
  }
  return faults;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const faults = await paramFaults();
  for (const f of faults) console.error(f);
  process.exit(faults.length ? 1 : 0);
}
