// Presets: the factory catalogue and the operator's own, with the active and modified marks of the
// active bank; apply, save as, delete, export and import.
// The service answers a refused save, apply or delete with nothing but a line in its log, and one it did
// with a preset list for every browser: once it has handled the request (ctx.handled), the lists that came
// tell which (the page refuses the factory ids it is shown; the service also refuses their aliases, which
// it alone knows, and a preset deleted elsewhere meanwhile cannot be applied). Import sends one message per
// preset, since a whole file may exceed what one message may carry.
// The lists are rebuilt with every list the service sends: the keyboard focus stays on the button it was
// on, or, when its row went (a delete), on the row that took its place.
import { t } from '../i18n.js';
import { el } from '../dom.js';
import './processing.css';
import { MAX_MESSAGE_BYTES } from '../connection.js';

const encoder = new TextEncoder();
// The longest preset name this page saves, in characters: a longer one is refused with the limit rather
// than cut without a word.
const MAX_NAME_CHARACTERS = 200;

export default {
  id: 'presets',
  group: 'processing',
  order: 20,
  title: 'panel.presets',
  create(ctx) {
    let state = { factory: [], user: [], active: '', modified: false };
    let importing = null; // { waiting, added, replaced, skipped, notes }

    // The lists themselves take the focus (from a script only) when the row that had it leaves no row behind.
    const factoryList = el('ul', { id: 'presets-factory', class: 'preset-list', tabindex: '-1', 'aria-label': t('presets.factory') });
    const userList = el('ul', { id: 'presets-user', class: 'preset-list', tabindex: '-1', 'aria-label': t('presets.user') });
    const nameInput = el('input', { type: 'text', id: 'preset-name', autocomplete: 'off' });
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
    const button = (id, action, text, label, onClick) => {
      const b = el('button', { type: 'button', id, class: 'control small', 'data-action': action, text, 'aria-label': label });
      b.addEventListener('click', onClick);
      return b;
    };
    // What became of an apply or a delete, above the lists.
    const actionNote = el('p', { id: 'presets-action-note', class: 'note', role: 'status' });
    const sayAction = (text, isError) => {
      actionNote.textContent = text;
      actionNote.classList.toggle('error', isError);
      actionNote.setAttribute('role', isError ? 'alert' : 'status');
    };
    let lists = 0; // preset lists heard
    // Sends an action and, once the service has handled it, checks the latest list with `done`.
    async function act(message, done, refused) {
      sayAction('', false);
      if (!ctx.send(message, { note: actionNote })) {
        sayAction(actionNote.textContent, true);
        return;
      }
      const heard = lists;
      if (!(await ctx.handled())) return; // the channel dropped: the page says so
      if (lists === heard || !done()) sayAction(refused, true);
    }
    const apply = (id, label) => act({ type: 'vantorel.preset.apply', id }, () => state.active === id,
      t('presets.notApplied', { name: label }));

    // Where the keyboard focus is in the lists: the row's preset, its action and place.
    function focusInLists() {
      const button = document.activeElement;
      const row = button && button.closest && button.closest('.preset-list li[data-preset]');
      if (!row) return null;
      const list = row.parentNode;
      return { list, preset: row.dataset.preset, action: button.dataset.action, index: [...list.children].indexOf(row) };
    }
    function restoreFocus(at) {
      if (!at) return;
      const rows = [...at.list.querySelectorAll('li[data-preset]')];
      const row = rows.find((li) => li.dataset.preset === at.preset) || rows[Math.min(at.index, rows.length - 1)];
      const target = row && (row.querySelector(`button[data-action="${at.action}"]`) || row.querySelector('button'));
      (target || at.list).focus();
    }

    function render() {
      const focus = focusInLists();
      factoryList.replaceChildren(...state.factory.map((p) => el('li', { 'data-preset': p.id, class: p.id === state.active ? 'current' : '' },
        el('div', { class: 'preset-head' }, el('strong', { text: p.label }), el('span', { class: 'preset-id', text: p.id }), ...marks(p.id),
          button(`preset-apply-${p.id}`, 'apply', t('presets.apply'), t('presets.applyNamed', { name: p.label }), () => apply(p.id, p.label))),
        el('p', { class: 'preset-description', text: p.description }))));
      userList.replaceChildren(...(state.user.length ? state.user.map((name, i) => el('li', { 'data-preset': name, class: name === state.active ? 'current' : '' },
        el('div', { class: 'preset-head' }, el('strong', { text: name }), ...marks(name),
          button(`preset-apply-user-${i}`, 'apply', t('presets.apply'), t('presets.applyNamed', { name }), () => apply(name, name)),
          button(`preset-delete-user-${i}`, 'delete', t('presets.delete'), t('presets.deleteNamed', { name }), () => {
            if (!window.confirm(t('presets.deleteConfirm', { name }))) return;
            act({ type: 'vantorel.preset.delete', name }, () => !state.user.includes(name), t('presets.notDeleted', { name }));
          }))))
        : [el('li', { class: 'none', text: t('presets.none') })]));
      restoreFocus(focus);
    }

    // A refusal described the name before this edit.
    nameInput.addEventListener('input', () => {
      if (saveNote.classList.contains('error')) {
        saveNote.textContent = '';
        saveNote.classList.remove('error');
      }
    });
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
      const characters = [...name].length;
      if (characters > MAX_NAME_CHARACTERS) return refuse(t('presets.nameTooLong', { count: characters, max: MAX_NAME_CHARACTERS }));
      if (state.factory.some((p) => p.id === name)) return refuse(t('presets.factoryName', { name }));
      if (state.user.includes(name) && !window.confirm(t('presets.replace', { name }))) return undefined;
      saveNote.textContent = '';
      if (!ctx.send({ type: 'vantorel.preset.save', name }, { note: saveNote })) {
        saveNote.classList.add('error');
        return undefined;
      }
      const heard = lists;
      ctx.handled().then((answered) => {
        if (!answered) return;
        // A save the service took is followed by a list with the name in it.
        const saved = lists > heard && state.user.includes(name);
        saveNote.textContent = t(saved ? 'presets.saved' : 'presets.refused', { name });
        saveNote.classList.toggle('error', !saved);
      });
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
      element: el('div', { class: 'presets processing' }, actionNote,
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
          lists++;
          render();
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
