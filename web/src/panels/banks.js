// The three banks (music, speech, temp) with the preset each was loaded from, its modified flag and
// whether it was ever stored; switch, A/B (A is music, B speech), copy and store; and the master
// bypass, which every tab shows from the service's "vantorel.bypass.state".
import { t } from '../i18n.js';
import { el } from '../dom.js';
import './processing.css';

const BANKS = ['music', 'speech', 'temp'];
const HAS = { music: 'hasMusic', speech: 'hasSpeech', temp: 'hasTemp' };

export default {
  id: 'banks',
  group: 'processing',
  order: 30,
  title: 'panel.banks',
  create(ctx) {
    let bypassed = false;
    const rows = {};
    const body = el('tbody', {});
    for (const bank of BANKS) {
      const preset = el('td', { class: 'bank-preset' });
      const marks = el('td', { class: 'bank-marks' });
      const go = el('button', { type: 'button', id: `bank-switch-${bank}`, class: 'control small', text: t('banks.switch'),
        'aria-label': t('banks.switchNamed', { bank: t(`banks.${bank}`) }) });
      go.addEventListener('click', () => ctx.send({ type: 'vantorel.bank.switch', bank }));
      const row = el('tr', { 'data-bank': bank }, el('th', { scope: 'row', text: t(`banks.${bank}`) }), preset, marks, el('td', {}, go));
      rows[bank] = { row, preset, marks, go };
      body.append(row);
    }
    const table = el('table', { id: 'banks-table', class: 'table' },
      el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: t('banks.bank') }), el('th', { scope: 'col', text: t('banks.preset') }),
        el('th', { scope: 'col', text: t('banks.state') }), el('th', { scope: 'col', text: t('banks.switch') }))), body);

    const action = (id, text, message) => {
      const b = el('button', { type: 'button', id, class: 'control', text });
      b.addEventListener('click', () => ctx.send(message()));
      return b;
    };
    const abA = action('ab-a', t('banks.a'), () => ({ type: 'vantorel.ab.switch', slot: 'A' }));
    const abB = action('ab-b', t('banks.b'), () => ({ type: 'vantorel.ab.switch', slot: 'B' }));
    const storeA = action('ab-store-a', t('banks.storeA'), () => ({ type: 'vantorel.ab.store', slot: 'A' }));
    const storeB = action('ab-store-b', t('banks.storeB'), () => ({ type: 'vantorel.ab.store', slot: 'B' }));

    const choice = (id, selected) => el('select', { id, class: 'control' },
      ...BANKS.map((b) => el('option', { value: b, selected: b === selected, text: t(`banks.${b}`) })));
    const from = choice('bank-copy-from', 'music');
    const to = choice('bank-copy-to', 'temp');
    const andSwitch = el('input', { type: 'checkbox', id: 'bank-copy-switch', class: 'control' });
    // The service copies nothing, without a word, from a bank never stored (other than the active one,
    // whose live state it takes): the page says so instead of sending.
    const copyNote = el('p', { id: 'bank-copy-note', class: 'error', role: 'alert' });
    const copy = el('button', { type: 'button', id: 'bank-copy', class: 'control', text: t('banks.copy') });
    copy.addEventListener('click', () => {
      if (from.value !== lastState.active && lastState[HAS[from.value]] !== true) {
        copyNote.textContent = t('banks.copyEmpty', { bank: t(`banks.${from.value}`) });
        return;
      }
      copyNote.textContent = '';
      ctx.send({ type: 'vantorel.bank.copy', from: from.value, to: to.value, switch: andSwitch.checked }, { note: copyNote });
    });
    // Without its settings file the service passes over every bank action: the panel says so.
    const noSettings = el('p', { id: 'banks-no-settings', class: 'error', role: 'alert', hidden: '' });

    const bypass = el('button', { type: 'button', id: 'bypass-toggle', class: 'control', 'aria-pressed': 'false', text: t('banks.bypass') });
    bypass.addEventListener('click', () => ctx.send({ type: 'vantorel.bypass.set', bypassed: !bypassed }));
    const bypassState = el('p', { id: 'bypass-state', class: 'note', text: t('banks.bypassOff') });

    let lastState = { active: 'music' };
    function showBanks(message) {
      const banks = message.banks && typeof message.banks === 'object' ? message.banks : {};
      const active = BANKS.includes(message.active) ? message.active : 'music';
      lastState = { ...message, active };
      noSettings.hidden = Boolean(message.banks);
      noSettings.textContent = message.banks ? '' : t('banks.noSettings');
      for (const bank of BANKS) {
        const meta = banks[bank] || {};
        const stored = message[HAS[bank]] === true;
        const r = rows[bank];
        r.preset.textContent = stored && typeof meta.preset === 'string' ? meta.preset : '';
        const marks = [];
        if (bank === active) marks.push(el('span', { class: 'mark active', text: t('mark.active') }));
        if (!stored) marks.push(el('span', { class: 'mark empty', text: t('mark.empty') }));
        else if (meta.modified === true) marks.push(el('span', { class: 'mark modified', text: t('mark.modified') }));
        r.marks.replaceChildren(...marks);
        r.row.classList.toggle('current', bank === active);
        r.row.dataset.active = String(bank === active);
        r.go.setAttribute('aria-pressed', String(bank === active));
      }
      abA.setAttribute('aria-pressed', String(active === 'music'));
      abB.setAttribute('aria-pressed', String(active === 'speech'));
    }

    return {
      element: el('div', { class: 'banks processing' }, noSettings,
        el('div', { class: 'card' }, table),
        el('div', { class: 'card' }, el('h3', { text: t('banks.ab') }), el('div', { class: 'button-row' }, abA, abB, storeA, storeB)),
        el('div', { class: 'card' }, el('h3', { text: t('banks.copyTitle') }),
          el('div', { class: 'inline-form' },
            el('label', { for: 'bank-copy-from', text: t('banks.from') }), from,
            el('label', { for: 'bank-copy-to', text: t('banks.to') }), to,
            el('span', { class: 'check' }, andSwitch, el('label', { for: 'bank-copy-switch', text: t('banks.copySwitch') })), copy), copyNote),
        el('div', { class: 'card' }, el('h3', { text: t('banks.bypass') }), bypass, bypassState)),
      onReady() {
        ctx.trySend({ type: 'vantorel.bank.state.request' });
      },
      onMessage(message) {
        if (message.type === 'vantorel.bank.state') showBanks(message);
        else if (message.type === 'vantorel.bypass.state') {
          bypassed = message.bypassed === true;
          bypass.setAttribute('aria-pressed', String(bypassed));
          bypassState.textContent = t(bypassed ? 'banks.bypassOn' : 'banks.bypassOff');
        }
      },
    };
  },
};
