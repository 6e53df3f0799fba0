// Presets: the factory catalogue and the operator's own, with the active and modified marks of the
// active bank; apply, save as, delete, export and import.
// The service answers a refused save with nothing, so after a save the page asks for the list at once:
// the first list that comes back tells whether the name is in it (the page refuses the factory ids it
// is shown; the service also refuses their aliases, which it alone knows). Import sends one message per preset,
// since a whole file may exceed what one message may carry.
import { t } from '../i18n.js';
import { el } from '../dom.js';
import './processing.css';
import { MAX_MESSAGE_BYTES } from '../connection.js';

const encoder = new TextEncoder();

export default {
  id: 'presets',
  group: 'processing',
  order: 20,
  title: 'panel.presets',
  create(ctx) {
    let state = { factory: [], user: [], active: '', modified: false };
    let pendingSave = null;
    let importing = null; // { waiting, added, replaced, skipped, notes }

    const factoryList = el('ul', { id: 'presets-factory', class: 'preset-list' });
    const userList = el('ul', { id: 'presets-user', class: 'preset-list' });
    const nameInput = el('input', { type: 'text', id: 'preset-name', maxlength: '200', autocomplete: 'off' });
    const saveButton = el('button', { type: 'submit', id: 'preset-save', class: 'control', text: t('presets.save') });
    const saveNote = el('p', { id: 'preset-save-note', class: 'note', role: 'status' });
    const saveForm = el('form', { id: 'preset-save-form', class: 'inline-form' },
      el('label', { for: 'preset-name', text: t('presets.name') }), nameInput, saveButton);
    const exportLink = el('a', { id: 'presets-export', class: 'button-link', href: '/api/presets', download: 'vantorel.json', text: t('presets.export') });
    const fileInput = el('input', { type: 'file', id: 'presets-import', class: 'control', accept: '.json,application/json' });
    const importNote = el('p', { id: 'presets-import-note', class: 'note', role: 'status' });

    const marks = (name) => {
      const out = [];
      if (name === state.active) {
        out.push(el('span', { class: 'mark active', text: t('mark.active') }));
        if (state.modified) out.push(el('span', { class: 'mark modified', text: t('mark.modified') }));
      }
      return out;
    };
    const button = (id, text, label, onClick) => {
      const b = el('button', { type: 'button', id, class: 'control small', text, 'aria-label': label });
      b.addEventListener('click', onClick);
      return b;
    };
    const apply = (id) => ctx.send({ type: 'vantorel.preset.apply', id });

    function render() {
      factoryList.replaceChildren(...state.factory.map((p) => el('li', { 'data-preset': p.id, class: p.id === state.active ? 'current' : '' },
        el('div', { class: 'preset-head' }, el('strong', { text: p.label }), el('span', { class: 'preset-id', text: p.id }), ...marks(p.id),
          button(`preset-apply-${p.id}`, t('presets.apply'), t('presets.applyNamed', { name: p.label }), () => apply(p.id))),
        el('p', { class: 'preset-description', text: p.description }))));
      userList.replaceChildren(...(state.user.length ? state.user.map((name, i) => el('li', { 'data-preset': name, class: name === state.active ? 'current' : '' },
        el('div', { class: 'preset-head' }, el('strong', { text: name }), ...marks(name),
          button(`preset-apply-user-${i}`, t('presets.apply'), t('presets.applyNamed', { name }), () => apply(name)),
          button(`preset-delete-user-${i}`, t('presets.delete'), t('presets.deleteNamed', { name }), () => {
            if (window.confirm(t('presets.deleteConfirm', { name }))) ctx.send({ type: 'vantorel.preset.delete', name });
          }))))
        : [el('li', { class: 'none', text: t('presets.none') })]));
    }

    saveForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const name = nameInput.value.trim();
      saveNote.classList.remove('error');
      const refuse = (text) => {
        saveNote.textContent = text;
        saveNote.classList.add('error');
        nameInput.focus();
      };
      if (!name) return refuse(t('presets.emptyName'));
      if (state.factory.some((p) => p.id === name)) return refuse(t('presets.factoryName', { name }));
      if (state.user.includes(name) && !window.confirm(t('presets.replace', { name }))) return undefined;
      saveNote.textContent = '';
      if (!ctx.trySend({ type: 'vantorel.preset.save', name })) return undefined;
      pendingSave = name;
      ctx.trySend({ type: 'vantorel.preset.list.request' });
      return undefined;
    });

    fileInput.addEventListener('change', async () => {
      const file = fileInput.files[0];
      fileInput.value = ''; // the same file may be chosen again
      if (!file) return;
      importNote.classList.remove('error');
      let data;
      try {
        data = JSON.parse(await file.text());
      } catch {
        data = undefined;
      }
      if (!data || typeof data !== 'object' || Array.isArray(data)) {
        importNote.textContent = t('presets.notJson', { file: file.name });
        importNote.classList.add('error');
        return;
      }
      // An export holds its presets under "presets"; a plain object of name to preset is taken as it is.
      const root = data.presets && typeof data.presets === 'object' && !Array.isArray(data.presets) ? data.presets : data;
      const notes = [];
      const messages = [];
      for (const [name, preset] of Object.entries(root)) {
        const message = { type: 'vantorel.preset.import', data: { [name]: preset } };
        const bytes = encoder.encode(JSON.stringify(message)).length;
        if (bytes > MAX_MESSAGE_BYTES) notes.push(t('presets.tooLarge', { name, bytes, max: MAX_MESSAGE_BYTES }));
        else messages.push(message);
      }
      // The ones too large to send count as skipped, beside those the service skips.
      importing = { waiting: 0, added: 0, replaced: 0, skipped: notes.length, notes };
      for (const message of messages) if (ctx.trySend(message)) importing.waiting++;
      if (!messages.length && !notes.length) notes.push(t('presets.noPresets', { file: file.name }));
      if (notes.length) importNote.classList.add('error');
      showImport();
    });
    function showImport() {
      const { waiting, added, replaced, skipped, notes } = importing;
      const lines = [...notes];
      if (waiting) lines.push(t('presets.importing', { count: waiting }));
      else lines.push(t('presets.imported', { added, replaced, skipped }));
      importNote.textContent = lines.join(' ');
      if (!waiting) importing = null;
    }

    return {
      element: el('div', { class: 'presets processing' },
        el('div', { class: 'card' }, el('h3', { text: t('presets.factory') }), factoryList),
        el('div', { class: 'card' }, el('h3', { text: t('presets.user') }), userList),
        el('div', { class: 'card' }, el('h3', { text: t('presets.saveTitle') }), saveForm, saveNote),
        el('div', { class: 'card' }, el('h3', { text: t('presets.transfer') }), el('p', {}, exportLink),
          el('label', { for: 'presets-import', text: t('presets.import') }), fileInput, importNote)),
      onReady() {
        ctx.trySend({ type: 'vantorel.preset.list.request' });
      },
      onMessage(message) {
        if (message.type === 'vantorel.preset.list') {
          state = {
            factory: Array.isArray(message.factory) ? message.factory : [],
            user: Array.isArray(message.user) ? message.user.filter((n) => typeof n === 'string') : [],
            active: typeof message.active === 'string' ? message.active : '',
            modified: message.modified === true,
          };
          render();
          if (pendingSave !== null) {
            const saved = state.user.includes(pendingSave);
            saveNote.textContent = t(saved ? 'presets.saved' : 'presets.refused', { name: pendingSave });
            saveNote.classList.toggle('error', !saved);
            pendingSave = null;
          }
        } else if (message.type === 'vantorel.preset.import.result' && importing && importing.waiting) {
          importing.waiting--;
          importing.added += Number(message.added) || 0;
          importing.replaced += Number(message.replaced) || 0;
          importing.skipped += Number(message.skipped) || 0;
          showImport();
        }
      },
    };
  },
};
