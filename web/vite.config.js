import { defineConfig } from 'vite';

// One hashed script and one hashed style sheet under assets/, the two Latin Inter fonts beside them, the
// logos from public/ at the root. Nothing is inlined and nothing is split, so the service's asset table
// stays a short fixed list; the build is deterministic, so an unchanged tree gives the same bytes.
export default defineConfig({
  base: '/',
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
