// Run by the build: every text key has all seven languages, none empty, no key is defined twice, and
// every t('key') the page's code calls exists. Exits non-zero with the list of faults.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const LANGUAGES = ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt'];
const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '../src');

export async function textFaults() {
  const faults = [];
  const table = {};
  const textsDir = path.join(src, 'texts');
  for (const file of fs.readdirSync(textsDir).filter((f) => f.endsWith('.js')).sort()) {
    const area = (await import(pathToFileURL(path.join(textsDir, file)).href)).default;
    for (const [key, entry] of Object.entries(area)) {
      if (key in table) faults.push(`${file}: "${key}" is also defined in another texts file`);
      table[key] = entry;
      for (const lang of LANGUAGES) {
        if (typeof entry[lang] !== 'string' || entry[lang].trim() === '') faults.push(`${file}: "${key}" lacks ${lang}`);
      }
    }
  }
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    (d.isDirectory() ? walk(path.join(dir, d.name)) : d.name.endsWith('.js') ? [path.join(dir, d.name)] : []));
  for (const file of walk(src).filter((f) => !f.startsWith(textsDir))) {
    for (const match of fs.readFileSync(file, 'utf8').matchAll(/\bt\(\s*'([^']+)'/g)) {
      if (!(match[1] in table)) faults.push(`${path.relative(src, file)}: t('${match[1]}') has no text`);
    }
  }
  return faults;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const faults = await textFaults();
  for (const f of faults) console.error(f);
  process.exit(faults.length ? 1 : 0);
}
