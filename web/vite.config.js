import { defineConfig } from 'vite';
import { textFaults } from './scripts/check-texts.mjs';
import { paramFaults } from './scripts/check-params.mjs';
import { buildManuals } from './manual/generate.mjs';

// One hashed script and one hashed style sheet under assets/, the two Latin Inter fonts beside them, the
// logos from public/ at the root. Nothing is inlined and nothing is split, so the service's asset table
// stays a short fixed list; the build is deterministic, so an unchanged tree gives the same bytes.
// The build refuses a page with a text missing in one of its languages, or a parameter without its texts.
// The seven user manuals are written into manual/.
const checkTexts = {
  name: 'check-texts',
  async buildStart() {
    const faults = [...(await textFaults()), ...(await paramFaults())];
    if (faults.length) this.error(`texts:\n${faults.join('\n')}`);
  },
};

// The user manuals, generated from web/manual/ and the stage panels' parameter table; the build refuses
// them when they have fallen out of step with the application (see manual/generate.mjs).
let manuals = {};
const writeManuals = {
  name: 'user-manuals',
  async buildStart() {
    const { faults, pages } = await buildManuals();
    if (faults.length) this.error(`user manuals:\n${faults.join('\n')}`);
    manuals = pages;
  },
  generateBundle() {
    for (const [lang, source] of Object.entries(manuals)) this.emitFile({ type: 'asset', fileName: `manual/user_manual_${lang}.html`, source });
  },
};

export default defineConfig({
  base: '/',
  plugins: [checkTexts, writeManuals],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    reportCompressedSize: false,
    target: 'es2020',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        inlineDynamicImports: true,
        assetFileNames: (info) =>
          (info.name || '').endsWith('.css') ? 'assets/style-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
