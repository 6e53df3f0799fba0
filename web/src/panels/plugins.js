// The plug-in host: the scan's list and folders, and the eight slots. An entry the scan marks as one this
// host cannot load shows why in the list and cannot be chosen for a slot. Every tab applies each slot update
// and each list the service sends unasked (after a scan, a folder change, a load or an unload).
// Parameter changes are not broadcast, so other tabs see them with the next list, which the panel asks
// for when it opens and when its browser tab regains focus. A slot's card is rebuilt only when its record
// changed; the focused control keeps its focus across the rebuild. A load the service refuses is answered
// to the tab that asked with the reason, shown at the slot until the slot changes or is loaded again.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { put } from '../outputs/ui.js';
import { numberInput, readNumber, showRefusal, writeFixed } from '../widgets/number.js';
import { chooseFolder } from '../outputs/folders.js';

const COUNT = 8;
// The reasons the scan gives for an entry this host cannot load.
const UNLOADABLE = ['bundle_without_library', 'unreadable', 'not_a_library', 'other_machine', 'not_shared',
  'no_entry_point', 'no_vst2_companion'];
const unloadableText = (p) => (UNLOADABLE.includes(p.unloadable)
  ? t(`vst.unloadable.${p.unloadable}`, { name: p.name })
  : t('vst.unloadable.other', { reason: p.unloadable }));

// Why the service refused a load, in the page's language (each key spelt out, so that the build checks it).
const REFUSALS = {
  no_such_slot: () => t('vst.refused.no_such_slot'),
  not_loadable: () => t('vst.refused.not_loadable'),
  no_entry_point: () => t('vst.refused.no_entry_point'),
  entry_point_failed: () => t('vst.refused.entry_point_failed'),
  invalid_magic: () => t('vst.refused.invalid_magic'),
  too_many_channels: () => t('vst.refused.too_many_channels'),
  faulted_too_often: () => t('vst.refused.faulted_too_often'),
  private_copies_taken: () => t('vst.refused.private_copies_taken'),
  private_copy_failed: () => t('vst.refused.private_copy_failed'),
  held_back: () => t('vst.refused.held_back'),
  nothing_stored: () => t('vst.refused.nothing_stored'),
  stored_unreadable: () => t('vst.refused.stored_unreadable'),
};
const refusalText = (reason) => (Object.hasOwn(REFUSALS, reason) ? REFUSALS[reason]() : t('vst.refused.other', { reason: String(reason) }));

function create(ctx) {
  let shown = false;
  let plugins = [];
  let pluginsKey = '';
  const slots = Array.from({ length: COUNT }, () => null);
  const slotKeys = Array(COUNT).fill('');
  const refusals = Array(COUNT).fill(null);
  // A new request for the slot replaces whatever was refused before.
  const request = (n, message) => {
    refusals[n - 1] = null;
    renderSlot(n - 1);
    ctx.send(message);
  };
  const ask = () => ctx.trySend({ type: 'vantorel.vst.list.request' });

  const scanState = el('p', { id: 'vst-scan-state', role: 'status' });
  const rescan = el('button', { type: 'button', id: 'vst-rescan', class: 'control', text: t('vst.rescan') });
  rescan.addEventListener('click', () => ctx.send({ type: 'vantorel.vst.scan' }));
  const tbody = el('tbody', { id: 'vst-plugins' });
  const table = el('div', { class: 'table-wrap' }, el('table', { class: 'plugins' },
    el('caption', { class: 'sr-only', text: t('vst.found') }),
    el('thead', {}, el('tr', {}, ...['vst.name', 'vst.format', 'vst.vendor', 'vst.path', 'vst.loadable'].map((k) => el('th', { scope: 'col', text: t(k) })))),
    tbody));
  const paths = el('ul', { id: 'vst-paths', class: 'paths' });
  const addPath = el('button', { type: 'button', id: 'vst-path-add', class: 'control secondary', text: t('vst.folder.add') });
  addPath.addEventListener('click', async () => {
    const folder = await chooseFolder('');
    if (folder) ctx.send({ type: 'vantorel.vst.scanpath.add', path: folder });
    addPath.focus();
  });
  const scan = el('section', { class: 'card', 'aria-labelledby': 'vst-scan-heading' },
    el('h3', { id: 'vst-scan-heading', text: t('vst.scan') }), el('div', { class: 'actions' }, scanState, rescan), table,
    el('h3', { id: 'vst-paths-heading', text: t('vst.folders') }), paths, addPath);
  const cards = el('div', { class: 'slots', id: 'vst-slots' });

  function slotCard(n, s) {
    const id = (x) => `vst-slot-${n}-${x}`;
    const loaded = Boolean(s && s.path);
    // What the scan found this host cannot load stays in the list, greyed, so that nobody wonders where
    // it went, but it cannot be chosen.
    const choice = el('select', { id: id('choice'), class: 'control' },
      el('option', { value: '', text: t('vst.choose') }),
      ...plugins.map((p) => (p.unloadable
        ? el('option', { value: p.path, disabled: true, text: t('vst.unloadable.option', { name: p.name || p.path, format: p.format }) })
        : el('option', { value: p.path, text: `${p.name || p.path} (${p.format})` }))));
    const load = el('button', { type: 'button', id: id('load'), class: 'control', text: t('vst.load') });
    load.addEventListener('click', () => {
      const picked = plugins.find((p) => p.path === choice.value);
      if (picked && !picked.unloadable) request(n, { type: 'vantorel.vst.slot.load', slot: n, path: picked.path });
    });
    const card = el('section', { class: 'card slot', id: `vst-slot-${n}`, 'data-name': loaded ? s.name : '', 'aria-labelledby': id('heading') },
      el('h3', { id: id('heading'), text: loaded ? t('vst.slot.named', { n, name: s.name || s.path }) : t('vst.slot.empty', { n }) }),
      el('div', { class: 'field inline' }, el('label', { for: id('choice'), text: t('vst.plugin') }), choice, load));
    const refused = refusals[n - 1];
    if (refused) {
      card.dataset.refused = String(refused.reason);
      card.append(el('p', { id: id('refused'), class: 'error', role: 'alert', text: refusalText(refused.reason) }),
        el('p', { id: id('refused-detail'), class: 'note path', text: refused.detail ? `${refused.path} · ${refused.detail}` : String(refused.path || '') }));
    }
    if (!loaded) return card;

    // A faulted plug-in passes audio unprocessed; one held back at start (its load ended the service, or
    // one of its blocks never returned) never loaded. Loading it again from its own path is the way back.
    if (s.faulted || s.crashed_at_start || s.held_back) {
      card.dataset.faulted = String(Boolean(s.faulted));
      card.dataset.crashedAtStart = String(Boolean(s.crashed_at_start));
      card.dataset.heldBack = String(Boolean(s.held_back));
      const reload = el('button', { type: 'button', id: id('reload'), class: 'control', text: t('vst.reload') });
      reload.addEventListener('click', () => request(n, { type: 'vantorel.vst.slot.load', slot: n, path: s.path }));
      card.append(el('div', { class: 'actions' },
        el('p', { id: id('fault'), class: 'error', role: 'alert', text: t(s.faulted ? 'vst.faulted' : s.held_back ? 'vst.hung' : 'vst.crashed') }), reload));
    }

    const unload = el('button', { type: 'button', id: id('unload'), class: 'control secondary', text: t('vst.unload') });
    unload.addEventListener('click', () => request(n, { type: 'vantorel.vst.slot.unload', slot: n }));
    const bypass = el('input', { type: 'checkbox', role: 'switch', id: id('bypass'), class: 'control' });
    bypass.checked = !s.enabled;
    bypass.addEventListener('change', () => ctx.send({ type: 'vantorel.vst.slot.bypass', slot: n, bypass: bypass.checked }));
    const wet = el('input', { type: 'range', id: id('wet'), class: 'control', min: '0', max: '1', step: '0.01', value: String(s.wet_dry) });
    const wetOut = el('output', { for: id('wet'), text: `${Math.round(s.wet_dry * 100)} %` });
    wet.addEventListener('input', () => put(wetOut, `${Math.round(Number(wet.value) * 100)} %`));
    wet.addEventListener('change', () => ctx.send({ type: 'vantorel.vst.slot.wetDry', slot: n, value: Number(wet.value) }));
    const program = numberInput({ id: id('program'), class: 'control', integer: true, value: '0' });
    const setProgram = el('button', { type: 'button', id: id('program-set'), class: 'control secondary', text: t('vst.program.set') });
    // The plug-in's programs are numbered from 0 to one less than its count; a plug-in without any has none
    // to choose.
    const programs = Number.isInteger(s.programs) && s.programs > 0 ? s.programs : 0;
    program.dataset.programs = String(programs);
    setProgram.addEventListener('click', () => {
      // A program number is whole: "2,5" is refused beside the field rather than read as 25.
      const read = readNumber(program.value, { integer: true });
      let why = read.refusal ? t(...read.refusal) : '';
      if (!why && read.empty) why = t('number.empty');
      if (!why && programs === 0) why = t('vst.program.none');
      if (!why && (read.value < 0 || read.value >= programs)) {
        why = t('number.range', { text: program.value.trim(), min: 0, max: programs - 1 });
      }
      showRefusal(program, why);
      if (!why) ctx.send({ type: 'vantorel.vst.slot.preset.set', slot: n, presetIndex: read.value });
    });
    const params = el('ul', { class: 'params', id: id('params') });
    for (const p of s.params || []) params.append(paramRow(n, p));
    card.append(
      el('p', { class: 'note', text: `${s.path} · ${t('vst.latency', { n: s.latency_samples })}` }),
      el('div', { class: 'actions' }, unload),
      el('div', { class: 'field check' }, bypass, el('label', { for: id('bypass'), text: t('vst.bypass') })),
      el('div', { class: 'field inline' }, el('label', { for: id('wet'), text: t('vst.wet') }), wet, wetOut),
      el('div', { class: 'field inline' }, el('label', { for: id('program'), text: programs ? t('vst.program.of', { count: programs }) : t('vst.program') }),
        program, setProgram),
      el('h4', { text: t('vst.params', { n: (s.params || []).length }) }), params);
    return card;
  }

  function paramRow(n, p) {
    const id = `vst-slot-${n}-param-${p.id}`;
    // Some plug-ins put the unit into the display text already.
    const withLabel = (d) => (p.label && !d.trim().endsWith(p.label) ? `${d} ${p.label}` : d);
    const shownAs = (v, display) => (display ? withLabel(display) : writeFixed(Number(v) || 0, 3));
    const out = el('output', { for: id, id: `${id}-display`, text: shownAs(p.value, p.display) });
    let input;
    if (p.is_switch) {
      input = el('input', { type: 'checkbox', role: 'switch', id, class: 'control' });
      input.checked = p.value >= 0.5;
      input.addEventListener('change', () => {
        ctx.send({ type: 'vantorel.vst.slot.param.set', slot: n, paramId: p.id, value: input.checked ? 1 : 0 });
        put(out, shownAs(input.checked ? 1 : 0, ''));
      });
    } else {
      input = el('input', { type: 'range', id, class: 'control', min: '0', max: '1', step: '0.001', value: String(p.value) });
      // The service does not answer a parameter change; the display text follows with the next list.
      input.addEventListener('input', () => {
        ctx.send({ type: 'vantorel.vst.slot.param.set', slot: n, paramId: p.id, value: Number(input.value) });
        put(out, shownAs(input.value, ''));
      });
    }
    return el('li', { class: 'param', 'data-name': p.name },
      el('label', { for: id, text: p.name || `#${p.id}` }), input, out);
  }

  // A changed record (a load that went through, from any tab) makes an earlier refusal stale.
  function setSlot(i, record) {
    if (JSON.stringify(record) !== JSON.stringify(slots[i])) refusals[i] = null;
    slots[i] = record;
  }

  function renderSlot(i, force = false) {
    const key = JSON.stringify(slots[i]) + pluginsKey + JSON.stringify(refusals[i]);
    if (!force && key === slotKeys[i]) return;
    slotKeys[i] = key;
    const old = cards.querySelector(`#vst-slot-${i + 1}`);
    const focused = old && old.contains(document.activeElement) ? document.activeElement.id : '';
    const card = slotCard(i + 1, slots[i]);
    if (old && old.parentNode === cards) cards.replaceChild(card, old);
    else cards.append(card);
    if (focused) document.getElementById(focused)?.focus();
  }

  function applyList(m) {
    put(scanState, m.scanning ? t('vst.scanning') : t('vst.count', { n: (m.plugins || []).length }));
    scanState.dataset.scanning = String(Boolean(m.scanning));
    plugins = m.plugins || [];
    const key = JSON.stringify(plugins.map((p) => [p.path, p.name, p.format, p.unloadable || '']));
    if (key !== pluginsKey) {
      pluginsKey = key;
      tbody.replaceChildren(...plugins.map((p) => el('tr', p.unloadable ? { 'data-unloadable': p.unloadable } : {},
        el('td', { text: p.name }), el('td', { text: p.format }), el('td', { text: p.vendor }),
        el('td', { class: 'path', text: p.path }),
        el('td', p.unloadable ? { class: 'error', text: unloadableText(p) } : { text: t('vst.loadable.yes') }))));
    }
    const scanPaths = m.scan_paths || [];
    if (paths.dataset.key !== JSON.stringify(scanPaths)) {
      paths.dataset.key = JSON.stringify(scanPaths);
      paths.replaceChildren(...scanPaths.map((path) => {
        const remove = el('button', { type: 'button', class: 'control secondary', 'aria-label': t('vst.folder.remove.named', { path }), text: t('vst.folder.remove') });
        remove.addEventListener('click', () => ctx.send({ type: 'vantorel.vst.scanpath.remove', path }));
        return el('li', {}, el('span', { class: 'path', text: path }), remove);
      }));
    }
    (m.slots || []).forEach((s, i) => {
      if (i < COUNT) setSlot(i, s);
    });
    for (let i = 0; i < COUNT; i++) renderSlot(i);
  }

  for (let i = 0; i < COUNT; i++) renderSlot(i);
  const regain = () => {
    if (shown && document.visibilityState === 'visible') ask();
  };
  window.addEventListener('focus', regain);
  document.addEventListener('visibilitychange', regain);

  return {
    element: el('div', { class: 'outputs' }, scan, cards),
    onMessage(message) {
      if (message.type === 'vantorel.vst.list') applyList(message);
      else if (message.type === 'vantorel.vst.slot.update' && message.slot) {
        const n = message.slot.slot;
        if (n >= 1 && n <= COUNT) {
          setSlot(n - 1, message.slot);
          renderSlot(n - 1);
        }
      } else if (message.type === 'vantorel.vst.load.refused') {
        const n = message.slot;
        if (Number.isInteger(n) && n >= 1 && n <= COUNT) {
          refusals[n - 1] = { reason: message.reason, path: message.path, detail: message.detail };
          renderSlot(n - 1);
        }
      }
    },
    onReady: ask,
    onShow() {
      shown = true;
      ask();
    },
    onHide() {
      shown = false;
    },
  };
}

export default { id: 'plugins', group: 'outputs', order: 3, title: 'panel.plugins', create };
