import { defineConfig } from 'vite';
import { textFaults } from './scripts/check-texts.mjs';
import { paramFaults } from './scripts/check-params.mjs';

// One hashed script and one hashed style sheet under assets/, the two Latin Inter fonts beside them, the
// logos from public/ at the root. Nothing is inlined and nothing is split, so the service's asset table
// stays a short fixed list; the build is deterministic, so an unchanged tree gives the same bytes.
// The build refuses a page with a text missing in one of its languages, or a parameter without its texts.
const checkTexts = {
  name: 'check-texts',
  async buildStart() {
    const faults = [...(await textFaults()), ...(await paramFaults())];
    if (faults.length) this.error(`texts:\n${faults.join('\n')}`);
  },
};

export default defineConfig({
  base: '/',
  plugins: [checkTexts],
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
