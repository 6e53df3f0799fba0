// The meters: the latest tick is kept as it arrives and drawn in the next animation frame, so a burst of
// ticks costs one parse each and no layout. A frame is asked for only when there is something new to
// draw: a standing animation loop would make the browser produce and commit a frame at the display's
// rate (three times the ticks' rate) for nothing, and would keep drawing after the channel closed.
// Canvas sizes are read only when an element resizes. The loudness history keeps 10 minutes of ticks in
// preallocated typed arrays. Texts are looked up once, when the board is built in the page's language,
// never per tick.
import { t } from './i18n.js';
import { writeFixed } from './widgets/number.js';

const NO_READING = -100; // the tick's "no value" for loudness, side-chain levels and peaks
const BANDS = 60;
const HISTORY_TICKS = 12000; // 10 minutes at the service's 20 ticks a second
// Samples the service held at full scale are shown summed over the last 2 s of ticks: one tick's count
// would flash for 50 ms, too short to be seen.
const HELD_TICKS = 40;

export const bandLowHz = (band) => 20 * Math.pow(1000, band / BANDS);

// The board's fixed words in the page's language, filled when a board is built.
const W = {};
// Figures as the page writes numbers: the language's decimal mark, the minus sign.
const db = (v) => `${writeFixed(v, 1)} dB`;
const dbfs = (v) => (v <= NO_READING ? W.noSignal : `${writeFixed(v, 1)} dBFS`);
const lufs = (v) => (v <= NO_READING ? W.noReading : `${writeFixed(v, 1)} LUFS`);
const level = (v) => (v <= NO_READING ? W.noSignal : `${writeFixed(v, 1)} dB`);
const hz = (v) => (v > 0 ? `${Math.round(v)} Hz` : W.none);
const plain = (digits) => (v) => writeFixed(v, digits);
const reduction = (v) => (Math.abs(v) < 0.05 ? `${writeFixed(0, 1)} dB` : `−${writeFixed(Math.abs(v), 1)} dB`);
const held = (v) => (v > 0 ? t('m.held', { n: Math.round(v) }) : W.none);

// A row: label, the tick key (and index for arrays), the bar's range, how to write it, and the stage
// whose switch decides whether it shows a value or "off" (none: always shown).
// panel: the stage panel that shows a row which is not switched by that stage (the input side of a
// measurement, an edge found before the stage).
// mark: the bar is a mark, full and hot for any value above 0, empty at 0.
function row(name, key, { index, min = -60, max = 0, format = db, stage, reverse = false, panel, mark = false } = {}) {
  return { label: t(name), key, index, min, max, format, stage, reverse, panel, mark };
}
function rows(name, key, count, options) {
  return Array.from({ length: count }, (_, i) => ({ ...row(name, key, { ...options, index: i }), label: t('m.band', { label: t(name), n: i + 1 }) }));
}
const gr = (stage, max = 12) => ({ min: 0, max, format: reduction, stage, reverse: true });
const sc = (stage) => ({ min: -60, max: 0, format: level, stage });

// Built per board, so the labels are in the language the page has by then.
const groups = () => [
  { id: 'peaks', title: t('mg.peaks'), rows: [
    row('mr.inL', 'in_peak_db_l', { format: dbfs }), row('mr.inR', 'in_peak_db_r', { format: dbfs }),
    row('mr.outL', 'out_peak_db_l', { format: dbfs }), row('mr.outR', 'out_peak_db_r', { format: dbfs }),
    // Not a tick key: the board's sum of "out_held_samples" over the last HELD_TICKS ticks.
    row('mr.outHeld', 'out_held_recent', { min: 0, max: 1, format: held, mark: true }),
  ] },
  { id: 'loudness', title: t('mg.loudness'), rows: [
    row('mr.inM', 'in_momentary', { format: lufs }), row('mr.inI', 'in_integrated', { format: lufs }),
    row('mr.outM', 'out_momentary', { format: lufs }), row('mr.outI', 'out_integrated', { format: lufs }),
  ] },
  { id: 'leveller', title: t('mg.leveller'), rows: [
    row('mr.trim', 'agc_trim_db', { min: -12, max: 12, stage: 'agc_r128' }),
    row('mr.boost', 'agc_boost_db', { min: 0, max: 12, stage: 'agc_r128' }),
    row('mr.levelled', 'agc_momentary', { format: lufs, stage: 'agc_r128' }),
  ] },
  { id: 'correlation', title: t('mg.correlation'), rows: [
    row('m.input', 'corr_in', { min: -1, max: 1, format: plain(2) }),
    row('m.output', 'corr_out', { min: -1, max: 1, format: plain(2) }),
    row('mr.width', 'se_effective_width', { min: 0, max: 2, format: plain(2), stage: 'stereo' }),
  ] },
  { id: 'limiter', title: t('mg.limiter'), rows: [
    row('mr.bwlGr', 'bwl_gr_db', gr('brickwall')),
    row('mr.bwlPeak', 'bwl_peak_tp_db', { format: dbfs, panel: 'brickwall' }),
    row('mr.scIn', 'sc_peak_in_db', { format: dbfs, stage: 'softclip' }),
    row('mr.scOut', 'sc_peak_out_db', { format: dbfs, stage: 'softclip' }),
    row('mr.scGr', 'sc_reduction_db', gr('softclip', 6)),
    row('mr.declip', 'declip_fixed', { min: 0, max: 64, format: plain(0), stage: 'declip' }),
  ] },
  { id: 'dynamics', title: t('mg.dynamics'), rows: [
    row('mr.expGr', 'exp_gr_db', gr('expander', 24)), row('mr.expSc', 'exp_sc_db', sc('expander')),
    row('mr.dsGr', 'desser_gr_db', gr('desser')), row('mr.dsSc', 'desser_sc_db', sc('desser')),
    ...rows('mr.dehissGr', 'dehiss_gr_db', 8, gr('dehiss')),
    ...rows('mr.dyneqGr', 'dyneq_gr_db', 4, gr('dyneq')),
    ...rows('mr.dyneqSc', 'dyneq_sc_db', 4, sc('dyneq')),
    row('mr.mscMGr', 'msc_gr_m_db', gr('msc')), row('mr.mscSGr', 'msc_gr_s_db', gr('msc')),
    row('mr.mscMSc', 'msc_sc_m_db', sc('msc')), row('mr.mscSSc', 'msc_sc_s_db', sc('msc')),
    row('mr.glueGr', 'glue_gr_db', gr('glue')), row('mr.glueSc', 'glue_sc_db', sc('glue')),
  ] },
  { id: 'multiband', title: t('mg.multiband'), rows: [
    ...rows('mr.mbagc', 'mbagc_trim_db', 9, { min: -12, max: 12, stage: 'mbagc' }),
    ...rows('mr.autoeq', 'autoeq_gain_db', 9, { min: -12, max: 12, stage: 'autoeq' }),
    ...rows('mr.mbcGr', 'mbc_gr_db', 9, gr('mbc')),
    ...rows('mr.mbcSc', 'mbc_sc_db', 9, sc('mbc')),
    ...['mr.natLow', 'mr.natMid', 'mr.natHigh'].map((name, index) => row(name, 'natdyn_boost_db', { min: 0, max: 12, stage: 'natdyn', index })),
  ] },
  { id: 'colour', title: t('mg.colour'), rows: [
    row('mr.tbHz', 'truebass_hz', { min: 0, max: 200, format: hz, stage: 'truebass' }),
    row('mr.tbConf', 'truebass_conf', { min: 0, max: 1, format: plain(2), stage: 'truebass' }),
    row('mr.tbAdd', 'truebass_add_db', { format: level, stage: 'truebass' }),
    row('mr.bmGr', 'bassmax_gr_db', gr('bassmax')),
    row('mr.bmWarm', 'bassmax_warmth_db', { format: level, stage: 'bassmax' }),
    row('mr.bdHarm', 'bass_harm_db', { format: level, stage: 'bassdrive' }),
    row('mr.bdSat', 'bass_sat_db', gr('bassdrive')),
    row('mr.bdLow', 'bass_low_db', { format: level, stage: 'bassdrive' }),
    row('mr.excHarm', 'exciter_harm_db', { format: level, stage: 'exciter' }),
    row('mr.edge', 'delos_edge_hz', { min: 0, max: 20000, format: hz, panel: 'delos' }),
    row('mr.edgeUsed', 'delos_used_hz', { min: 0, max: 20000, format: hz, stage: 'delos' }),
    row('mr.restAdd', 'delos_add_db', { format: level, stage: 'delos' }),
    row('mr.phInPos', 'phase_in_pos_db', { format: dbfs, panel: 'phase' }),
    row('mr.phInNeg', 'phase_in_neg_db', { format: dbfs, panel: 'phase' }),
    row('mr.phOutPos', 'phase_out_pos_db', { format: dbfs, stage: 'phase' }),
    row('mr.phOutNeg', 'phase_out_neg_db', { format: dbfs, stage: 'phase' }),
  ] },
];

function valueOf(tick, r) {
  const v = tick[r.key];
  const x = r.index === undefined ? v : Array.isArray(v) ? v[r.index] : undefined;
  return typeof x === 'number' && Number.isFinite(x) ? x : null;
}

function el(tag, attrs = {}, text) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

// Colours come from the style sheet, read again when the colour scheme changes.
function palette() {
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(name).trim();
  return { bg: get('--meter-bg'), fill: get('--meter-fill'), hot: get('--meter-hot'), off: get('--meter-off'),
    grid: get('--meter-grid'), out: get('--meter-out'), text: get('--muted') };
}

// One canvas sized to its element in device pixels; the size is read only when the element resizes.
class Surface {
  constructor(canvas, observer) {
    this.canvas = canvas;
    // Desynchronised: a meter's frame goes to the screen on its own rather than with the page's next
    // commit, which the browser otherwise holds up the page's main thread for (the larger part of the
    // board's cost per tick). A meter has nothing to keep in step with the text beside it.
    this.ctx = canvas.getContext('2d', { desynchronized: true });
    this.width = 0;
    this.height = 0;
    observer.observe(canvas);
  }
  resize(box) {
    const ratio = window.devicePixelRatio || 1;
    this.width = Math.max(1, Math.round(box.width * ratio));
    this.height = Math.max(1, Math.round(box.height * ratio));
    this.canvas.width = this.width;
    this.canvas.height = this.height;
  }
}

export class MeterBoard {
  constructor(container, { onReset }) {
    this.element = container;
    this.latest = null;
    this.fresh = false;
    this.enabled = null; // stage kind -> switch, from the parameter snapshot
    this.bypassed = false;
    this.frame = 0;
    this.colours = palette();
    this.history = {
      inM: new Float32Array(HISTORY_TICKS), inI: new Float32Array(HISTORY_TICKS),
      outM: new Float32Array(HISTORY_TICKS), outI: new Float32Array(HISTORY_TICKS),
      next: 0, count: 0, total: 0,
    };
    this.historyColumn = -1;
    this.historyStale = true;
    this.gonio = { l: new Float32Array(256), r: new Float32Array(256), next: 0, count: 0 };
    this.held = { counts: new Float64Array(HELD_TICKS), next: 0, sum: 0 };
    this.surfaces = new Map();
    this.views = []; // parts of the board drawn into stage panels
    // Sections off screen are neither drawn nor written: they catch up when they come into view.
    this.visible = new Set();
    this.visibility = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) this.visible.add(entry.target);
        else this.visible.delete(entry.target);
      }
      this.historyStale = true;
      this.invalidate();
    });
    this.observer = new ResizeObserver((entries) => {
      for (const entry of entries) this.surfaces.get(entry.target)?.resize(entry.contentRect);
      this.historyStale = true;
      this.invalidate();
    });
    // The colour mode is an attribute of the document (the service's setting, or the browser's scheme).
    new MutationObserver(() => {
      this.colours = palette();
      this.historyStale = true;
      this.invalidate();
    }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-mode'] });
    this.build(container, onReset);
    this.draw = this.draw.bind(this);
  }

  // Something to draw has changed: draw it in the next animation frame (one frame for any number of
  // changes before it).
  invalidate() {
    this.fresh = true;
    if (!this.frame) this.frame = requestAnimationFrame(this.draw);
  }

  surface(canvas) {
    const s = new Surface(canvas, this.observer);
    this.surfaces.set(canvas, s);
    return s;
  }

  build(container, onReset) {
    for (const k of ['noSignal', 'noReading', 'none', 'noValue', 'off', 'silent', 'noTrace', 'input', 'output', 'stopped', 'exclusive', 'shared', 'asrcOff']) W[k] = t(`m.${k}`);
    const formatStrip = el('p', { class: 'format', id: 'format', role: 'status' }, t('m.noData'));
    container.append(formatStrip);
    this.formatStrip = formatStrip;
    this.groups = [];
    const grid = el('div', { class: 'meter-grid' });
    container.append(grid);
    this.rowGroups = groups();
    // Loudness and peaks first: they are what an operator looks at (the history drawing finds the
    // loudness card second).
    const [peaks, loudness, ...others] = this.rowGroups;
    grid.append(this.groupCard(peaks), this.groupCard(loudness, onReset));
    const stereo = el('section', { class: 'card', 'aria-labelledby': 'h-gonio' });
    stereo.append(el('h2', { id: 'h-gonio' }, t('m.gonio')));
    const gonio = el('canvas', { class: 'gonio', id: 'gonio', role: 'img', 'aria-label': t('m.gonioLabel') });
    this.gonioText = el('p', { class: 'readout', id: 'gonio-readout' }, '—');
    stereo.append(gonio, this.gonioText);
    this.gonioSurface = this.surface(gonio);
    this.gonioSection = stereo;
    this.visibility.observe(stereo);
    const spectrum = el('section', { class: 'card wide', 'aria-labelledby': 'h-spectrum' });
    spectrum.append(el('h2', { id: 'h-spectrum' }, t('m.spectrum')));
    const spec = el('canvas', { class: 'spectrum', id: 'spectrum', role: 'img', 'aria-label': t('m.spectrumLabel') });
    this.specIn = el('p', { class: 'readout', id: 'spectrum-in' }, '—');
    this.specOut = el('p', { class: 'readout', id: 'spectrum-out' }, '—');
    spectrum.append(spec, this.specIn, this.specOut);
    this.specSurface = this.surface(spec);
    this.specSection = spectrum;
    this.visibility.observe(spectrum);
    grid.append(stereo, spectrum);
    // The other cards (a hundred rows, below the fold on a common screen) are filled in when they come
    // into view. Built with the first four, they made the application's first layout a task long enough
    // to hold up the page; built when the page was next idle, their rows and canvases still cost the
    // start-up more than everything on screen. Until then each holds its place with its heading.
    const unfilled = new Map(); // card -> its group
    const filling = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting || !unfilled.has(entry.target)) continue;
        filling.unobserve(entry.target);
        this.fillCard(entry.target, unfilled.get(entry.target));
        unfilled.delete(entry.target);
      }
    });
    for (const group of others) {
      const section = this.cardShell(group);
      // About the height the filled card will have, so that the page does not jump as cards fill in.
      section.style.minHeight = `${group.rows.length * 32 + 60}px`;
      grid.append(section);
      unfilled.set(section, group);
      filling.observe(section);
    }
  }

  // One group's card: its heading, then its bars on a canvas and a text readout per row (fillCard).
  groupCard(group, onReset) {
    const section = this.cardShell(group);
    this.fillCard(section, group, onReset);
    return section;
  }

  cardShell(group) {
    const section = el('section', { class: 'card', 'aria-labelledby': `h-${group.id}` });
    section.append(el('h2', { id: `h-${group.id}` }, group.title));
    return section;
  }

  fillCard(section, group, onReset) {
    section.style.minHeight = '';
    const canvas = el('canvas', { class: 'bars', role: 'img', 'aria-label': t('m.bars', { title: group.title }) });
    canvas.style.height = `${group.rows.length * 14 + 4}px`;
    const list = el('dl', { class: 'readouts' });
    const cells = group.rows.map((r, i) => {
      list.append(el('dt', {}, r.label));
      const dd = el('dd', { id: `m-${group.id}-${i}`, 'data-key': r.index === undefined ? r.key : `${r.key}.${r.index}` }, '—');
      list.append(dd);
      return { row: r, cell: dd, text: '—' };
    });
    section.append(canvas, list);
    if (group.id === 'loudness') {
      const reset = el('button', { type: 'button', id: 'loudness-reset', class: 'control' }, t('m.reset'));
      reset.addEventListener('click', onReset);
      section.append(reset);
      const history = el('canvas', { class: 'history', id: 'history', role: 'img',
        'aria-label': t('m.historyLabel') });
      section.append(el('h3', {}, t('m.history')), history, el('p', { class: 'legend' }, t('m.legend')));
      this.historySurface = this.surface(history);
    }
    this.visibility.observe(section);
    this.groups.push({ group, section, surface: this.surface(canvas), cells });
  }

  // The rows of one stage (its own, and those it shows for context) drawn into container, from the same
  // tick and in the same animation frame as the board, only while on screen. Returns false when the stage
  // has no meters.
  addView(container, kind, title) {
    const rows = this.rowGroups.flatMap((g) => g.rows).filter((r) => r.stage === kind || r.panel === kind);
    if (!rows.length) return false;
    const headingId = `h-stage-${kind}`;
    const section = el('section', { class: 'card stage-meters', 'aria-labelledby': headingId });
    section.append(el('h3', { id: headingId }, title));
    const canvas = el('canvas', { class: 'bars', role: 'img', 'aria-label': t('m.bars', { title }) });
    canvas.style.height = `${rows.length * 14 + 4}px`;
    const list = el('dl', { class: 'readouts' });
    const cells = rows.map((r) => {
      list.append(el('dt', {}, r.label));
      const dd = el('dd', { 'data-meter': r.index === undefined ? r.key : `${r.key}.${r.index}` }, '—');
      list.append(dd);
      return { row: r, cell: dd, text: '—' };
    });
    section.append(canvas, list);
    container.append(section);
    this.visibility.observe(section);
    this.views.push({ section, surface: this.surface(canvas), cells });
    return true;
  }

  // Called per tick: keep it, push the history; no drawing and no element is touched here.
  update(tick) {
    this.latest = tick;
    this.invalidate();
    const h = this.history;
    const i = h.next;
    h.inM[i] = num(tick.in_momentary);
    h.inI[i] = num(tick.in_integrated);
    h.outM[i] = num(tick.out_momentary);
    h.outI[i] = num(tick.out_integrated);
    h.next = (i + 1) % HISTORY_TICKS;
    h.count = Math.min(h.count + 1, HISTORY_TICKS);
    h.total++;
    // Samples cut at full scale on their way out: a peak meter reads 0 dBFS for them as for a clean peak.
    const held = this.held;
    const count = num(tick.out_held_samples, 0);
    held.sum += count - held.counts[held.next];
    held.counts[held.next] = count;
    held.next = (held.next + 1) % HELD_TICKS;
    tick.out_held_recent = Math.max(0, held.sum);
    const g = this.gonio;
    const gl = tick.gonio_l;
    const gr2 = tick.gonio_r;
    if (Array.isArray(gl) && Array.isArray(gr2)) {
      const n = Math.min(gl.length, gr2.length);
      for (let k = 0; k < n; k++) {
        g.l[g.next] = num(gl[k], 0);
        g.r[g.next] = num(gr2[k], 0);
        g.next = (g.next + 1) % g.l.length;
        g.count = Math.min(g.count + 1, g.l.length);
      }
    }
  }

  setStages(snapshot) {
    const enabled = {};
    for (const [kind, value] of Object.entries(snapshot)) {
      if (value && typeof value === 'object' && 'enabled' in value) enabled[kind] = Boolean(value.enabled);
    }
    this.enabled = enabled;
    this.invalidate();
  }

  setStage(kind, on) {
    if (!this.enabled) this.enabled = {};
    this.enabled[kind] = Boolean(on);
    this.invalidate();
  }

  setBypassed(bypassed) {
    this.bypassed = Boolean(bypassed);
    this.invalidate();
  }

  stageOn(kind, tick) {
    if (!kind) return true;
    if (this.bypassed || !(tick.buffer_frames > 0)) return false;
    return this.enabled ? this.enabled[kind] === true : true;
  }

  draw() {
    this.frame = 0;
    if (!this.fresh || !this.latest) return;
    this.fresh = false;
    const tick = this.latest;
    const c = this.colours;
    for (const { section, surface, cells } of this.groups) {
      if (this.visible.has(section)) this.drawBars(surface, cells, tick, c);
    }
    for (const { section, surface, cells } of this.views) {
      if (this.visible.has(section)) this.drawBars(surface, cells, tick, c);
    }
    // Ten minutes across the canvas: a new column is due only every few dozen ticks.
    const column = Math.floor(this.history.total / (HISTORY_TICKS / Math.max(1, this.historySurface.width)));
    if (this.visible.has(this.groups[1].section) && (column !== this.historyColumn || this.historyStale)) {
      this.historyColumn = column;
      this.historyStale = false;
      this.drawHistory(c);
    }
    if (this.visible.has(this.gonioSection)) this.drawGonio(c);
    if (this.visible.has(this.specSection)) this.drawSpectrum(tick, c);
    setText(this.formatStrip, formatLine(tick));
  }

  drawBars(s, cells, tick, c) {
    const { ctx, width, height } = s;
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, width, height);
    const rowHeight = height / cells.length;
    for (let i = 0; i < cells.length; i++) {
      const item = cells[i];
      const r = item.row;
      const on = this.stageOn(r.stage, tick);
      const v = valueOf(tick, r);
      const y = i * rowHeight + 1;
      if (!on || v === null) {
        ctx.fillStyle = c.off;
        ctx.fillRect(0, y + rowHeight * 0.35, width, Math.max(1, rowHeight * 0.2));
        setCell(item, on ? W.noValue : W.off);
        continue;
      }
      const span = r.max - r.min;
      const fraction = r.mark ? (v > 0 ? 1 : 0) : Math.min(1, Math.max(0, (v - r.min) / span));
      ctx.fillStyle = r.mark || (!r.reverse && fraction > 0.9) ? c.hot : c.fill;
      if (r.reverse) ctx.fillRect(width * (1 - fraction), y, width * fraction, rowHeight - 2);
      else ctx.fillRect(0, y, width * fraction, rowHeight - 2);
      setCell(item, r.format(v));
    }
  }

  drawHistory(c) {
    const s = this.historySurface;
    const { ctx, width, height } = s;
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, width, height);
    ctx.strokeStyle = c.grid;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let lu = -50; lu < 0; lu += 10) {
      const y = Math.round((lu / -60) * height) + 0.5;
      ctx.moveTo(0, y);
      ctx.lineTo(width, y);
    }
    ctx.stroke();
    const h = this.history;
    if (h.count < 2) return;
    const lines = [[h.inM, c.fill, 1], [h.inI, c.fill, 2.5], [h.outM, c.out, 1], [h.outI, c.out, 2.5]];
    // The window is always 10 minutes wide; the newest tick sits at the right edge.
    const perPixel = HISTORY_TICKS / width;
    for (const [data, colour, lineWidth] of lines) {
      ctx.strokeStyle = colour;
      ctx.lineWidth = lineWidth * (window.devicePixelRatio || 1);
      ctx.beginPath();
      let drawing = false;
      for (let x = 0; x < width; x++) {
        const age = Math.floor((width - 1 - x) * perPixel);
        if (age >= h.count) continue;
        const v = data[(h.next - 1 - age + HISTORY_TICKS * 2) % HISTORY_TICKS];
        if (v <= NO_READING) {
          drawing = false;
          continue;
        }
        const y = Math.min(height, Math.max(0, (v / -60) * height));
        if (drawing) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        drawing = true;
      }
      ctx.stroke();
    }
  }

  drawGonio(c) {
    const { ctx, width, height } = this.gonioSurface;
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, width, height);
    const cx = width / 2;
    const cy = height / 2;
    const radius = Math.min(cx, cy) * 0.95;
    ctx.strokeStyle = c.grid;
    ctx.beginPath();
    ctx.moveTo(cx, cy - radius);
    ctx.lineTo(cx, cy + radius);
    ctx.moveTo(cx - radius, cy);
    ctx.lineTo(cx + radius, cy);
    ctx.stroke();
    const g = this.gonio;
    ctx.fillStyle = c.fill;
    let peak = 0;
    for (let k = 0; k < g.count; k++) {
      const l = g.l[k];
      const r = g.r[k];
      // Mid up, side across: a mono signal is a vertical line.
      const x = cx + ((r - l) / Math.SQRT2) * radius;
      const y = cy - ((l + r) / Math.SQRT2) * radius;
      ctx.fillRect(x - 1, y - 1, 2, 2);
      peak = Math.max(peak, Math.abs(l), Math.abs(r));
    }
    setText(this.gonioText, g.count ? t('m.trace', { n: g.count, peak: peak > 1e-9 ? `${writeFixed(20 * Math.log10(peak), 1)} dBFS` : W.silent }) : W.noTrace);
  }

  drawSpectrum(tick, c) {
    const { ctx, width, height } = this.specSurface;
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, width, height);
    const input = Array.isArray(tick.spec_in_db) ? tick.spec_in_db : [];
    const output = Array.isArray(tick.spec_out_db) ? tick.spec_out_db : [];
    const bandWidth = width / BANDS;
    const yOf = (v) => Math.min(height, Math.max(0, (num(v, -120) / -100) * height));
    ctx.fillStyle = c.fill;
    for (let b = 0; b < Math.min(BANDS, input.length); b++) {
      const y = yOf(input[b]);
      ctx.fillRect(b * bandWidth + 1, y, bandWidth - 2, height - y);
    }
    ctx.strokeStyle = c.out;
    ctx.lineWidth = 2 * (window.devicePixelRatio || 1);
    ctx.beginPath();
    for (let b = 0; b < Math.min(BANDS, output.length); b++) {
      const x = (b + 0.5) * bandWidth;
      if (b === 0) ctx.moveTo(x, yOf(output[b]));
      else ctx.lineTo(x, yOf(output[b]));
    }
    ctx.stroke();
    describeSpectrum(this.specIn, W.input, input);
    describeSpectrum(this.specOut, W.output, output);
  }
}

function num(v, fallback = NO_READING) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setCell(item, text) {
  if (item.text !== text) {
    item.text = text;
    item.cell.textContent = text;
  }
}

// The loudest band as text, with its edges as data for anybody reading the page.
function describeSpectrum(node, label, bands) {
  let best = -1;
  for (let b = 0; b < Math.min(BANDS, bands.length); b++) {
    if (best < 0 || num(bands[b], -120) > num(bands[best], -120)) best = b;
  }
  if (best < 0 || num(bands[best], -120) <= -120) {
    setText(node, t('m.specNone', { label }));
    return;
  }
  const lo = bandLowHz(best);
  const hi = bandLowHz(best + 1);
  node.dataset.band = String(best);
  node.dataset.lowHz = lo.toFixed(1);
  node.dataset.highHz = hi.toFixed(1);
  setText(node, t('m.specBand', { label, lo: Math.round(lo), hi: Math.round(hi), db: writeFixed(num(bands[best]), 1) }));
}

function formatLine(tick) {
  const frames = tick.buffer_frames;
  const parts = [
    `${tick.sample_rate} Hz`, `${tick.channels} ch`, String(tick.format),
    frames > 0 ? t('m.frames', { n: frames }) : W.stopped,
    tick.exclusive ? W.exclusive : W.shared,
  ];
  if (tick.asrc_active) {
    parts.push(t('m.asrcOn', { ppm: writeFixed(num(tick.asrc_drift_ppm, 0), 1), fill: writeFixed(num(tick.asrc_fill_pct, 0), 0) }));
  } else {
    parts.push(W.asrcOff);
  }
  return t('m.format', { parts: parts.join(' · ') });
}
