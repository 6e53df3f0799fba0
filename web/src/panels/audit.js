// The change log ("/api/param-audit"), newest first, filtered by kind, user, kind prefix and row count.
// While shown it reloads shortly after the service announces a chain, preset or bank change, so the
// row of a change made in another tab appears without a click.
import { t } from '../i18n.js';
import { el } from '../dom.js';
import './processing.css';
import { call } from '../api.js';
import { numberInput, readNumber, showRefusal } from '../widgets/number.js';

const COLUMNS = [['tsUtc', 'audit.time'], ['username', 'audit.user'], ['kind', 'audit.kind'], ['key', 'audit.key'],
  ['oldValue', 'audit.old'], ['newValue', 'audit.new'], ['reason', 'audit.reason']];
const ANNOUNCING = new Set(['vantorel.chain.order', 'vantorel.preset.list', 'vantorel.bank.state']);

export default {
  id: 'audit',
  group: 'processing',
  order: 40,
  title: 'panel.audit',
  create(ctx) {
    let shown = false;
    let timer = 0;
    let asked = 0;
    const field = (id, key, attrs = {}) => {
      const input = el('input', { id, name: id, type: 'text', autocomplete: 'off', ...attrs });
      return [input, el('span', { class: 'field' }, el('label', { for: id, text: t(key) }), input)];
    };
    const [kind, kindField] = field('audit-kind', 'audit.kind');
    const [user, userField] = field('audit-user', 'audit.user');
    const [prefix, prefixField] = field('audit-prefix', 'audit.prefix');
    const limit = numberInput({ id: 'audit-limit', name: 'audit-limit', integer: true, value: '50' });
    const limitField = el('span', { class: 'field' }, el('label', { for: 'audit-limit', text: t('audit.limit') }), limit);
    const form = el('form', { id: 'audit-form', class: 'inline-form' }, kindField, userField, prefixField, limitField,
      el('button', { type: 'submit', id: 'audit-show', text: t('audit.show') }));
    const body = el('tbody', {});
    const note = el('p', { id: 'audit-note', class: 'note', role: 'status' });
    const table = el('table', { id: 'audit-table', class: 'table audit' },
      el('thead', {}, el('tr', {}, ...COLUMNS.map(([, key]) => el('th', { scope: 'col', text: t(key) })))), body);

    async function load() {
      clearTimeout(timer);
      const query = new URLSearchParams();
      for (const [name, input] of [['kind', kind], ['user', user], ['prefix', prefix]]) {
        if (input.value.trim()) query.set(name, input.value.trim());
      }
      // The service reads the digits a limit starts with ("2,5" would be 2) and passes over one outside
      // 1 to 500 without a word: such a limit is refused here.
      const count = readNumber(limit.value, { integer: true });
      const outside = !count.refusal && !count.empty && (count.value < 1 || count.value > 500);
      showRefusal(limit, count.refusal ? t(...count.refusal)
        : outside ? t('number.range', { text: limit.value.trim(), min: 1, max: 500 }) : '');
      if (count.refusal || outside) return;
      if (!count.empty) query.set('limit', String(count.value));
      const mine = ++asked;
      let rows = null;
      let status = '';
      try {
        const reply = await call(`/api/param-audit?${query}`);
        if (reply.status === 200 && Array.isArray(reply.data)) rows = reply.data;
        else status = String(reply.status);
      } catch (e) {
        status = e.message;
      }
      if (mine !== asked) return; // a newer request is under way
      if (!rows) {
        note.textContent = t('audit.failed', { status });
        return;
      }
      body.replaceChildren(...rows.map((row) => el('tr', { 'data-id': String(row.id) },
        ...COLUMNS.map(([name]) => el('td', { 'data-col': name, text: row[name] == null ? '' : String(row[name]) })))));
      note.textContent = rows.length ? '' : t('audit.none');
    }
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      load();
    });

    return {
      element: el('div', { class: 'card audit processing' }, form, el('div', { class: 'table-scroll', tabindex: '0', 'aria-label': t('panel.audit') }, table), note),
      onShow() {
        shown = true;
        load();
      },
      onHide() {
        shown = false;
        clearTimeout(timer);
      },
      onMessage(message) {
        if (!shown || !ANNOUNCING.has(message.type)) return;
        clearTimeout(timer);
        timer = setTimeout(load, 300);
      },
    };
  },
};
