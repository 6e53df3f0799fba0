// The meters: the latest tick is kept as it arrives and drawn once per animation frame, so a burst of
// ticks costs one parse each and no layout. Canvas sizes are read only when an element resizes. The
// loudness history keeps 10 minutes of ticks in preallocated typed arrays.

const NO_READING = -100; // the tick's "no value" for loudness, side-chain levels and peaks
const BANDS = 60;
const HISTORY_TICKS = 12000; // 10 minutes at the service's 20 ticks a second

export const bandLowHz = (band) => 20 * Math.pow(1000, band / BANDS);

const db = (v) => `${v.toFixed(1)} dB`;
const dbfs = (v) => (v <= NO_READING ? 'no signal' : `${v.toFixed(1)} dBFS`);
const lufs = (v) => (v <= NO_READING ? 'no reading' : `${v.toFixed(1)} LUFS`);
const level = (v) => (v <= NO_READING ? 'no signal' : `${v.toFixed(1)} dB`);
const hz = (v) => (v > 0 ? `${Math.round(v)} Hz` : 'none');
const plain = (digits) => (v) => v.toFixed(digits);
const reduction = (v) => (Math.abs(v) < 0.05 ? '0.0 dB' : `−${Math.abs(v).toFixed(1)} dB`);

// A row: label, the tick key (and index for arrays), the bar's range, how to write it, and the stage
// whose switch decides whether it shows a value or "off" (none: always shown).
// panel: the stage panel that shows a row which is not switched by that stage (the input side of a
// measurement, an edge found before the stage).
function row(label, key, { index, min = -60, max = 0, format = db, stage, reverse = false, panel } = {}) {
  return { label, key, index, min, max, format, stage, reverse, panel };
}
function rows(label, key, count, options, names) {
  return Array.from({ length: count }, (_, i) => row(`${label} ${names ? names[i] : i + 1}`, key, { ...options, index: i }));
}
const gr = (stage, max = 12) => ({ min: 0, max, format: reduction, stage, reverse: true });
const sc = (stage) => ({ min: -60, max: 0, format: level, stage });

const GROUPS = [
  { id: 'peaks', title: 'Sample peaks', rows: [
    row('Input L', 'in_peak_db_l', { format: dbfs }), row('Input R', 'in_peak_db_r', { format: dbfs }),
    row('Output L', 'out_peak_db_l', { format: dbfs }), row('Output R', 'out_peak_db_r', { format: dbfs }),
  ] },
  { id: 'loudness', title: 'Loudness', rows: [
    row('Input momentary', 'in_momentary', { format: lufs }), row('Input integrated', 'in_integrated', { format: lufs }),
    row('Output momentary', 'out_momentary', { format: lufs }), row('Output integrated', 'out_integrated', { format: lufs }),
  ] },
  { id: 'leveller', title: 'Leveller', rows: [
    row('Trim', 'agc_trim_db', { min: -12, max: 12, stage: 'agc_r128' }),
    row('Boost', 'agc_boost_db', { min: 0, max: 12, stage: 'agc_r128' }),
    row('Levelled momentary', 'agc_momentary', { format: lufs, stage: 'agc_r128' }),
  ] },
  { id: 'correlation', title: 'Correlation', rows: [
    row('Input', 'corr_in', { min: -1, max: 1, format: plain(2) }),
    row('Output', 'corr_out', { min: -1, max: 1, format: plain(2) }),
    row('Effective width', 'se_effective_width', { min: 0, max: 2, format: plain(2), stage: 'stereo' }),
  ] },
  { id: 'limiter', title: 'Limiter, clipper, declipper', rows: [
    row('Limiter reduction', 'bwl_gr_db', gr('brickwall')),
    row('Limiter input peak (true peak while oversampling)', 'bwl_peak_tp_db', { format: dbfs, panel: 'brickwall' }),
    row('Clipper input peak', 'sc_peak_in_db', { format: dbfs, stage: 'softclip' }),
    row('Clipper output peak', 'sc_peak_out_db', { format: dbfs, stage: 'softclip' }),
    row('Clipper reduction', 'sc_reduction_db', gr('softclip', 6)),
    row('Declipper repairs', 'declip_fixed', { min: 0, max: 64, format: plain(0), stage: 'declip' }),
  ] },
  { id: 'dynamics', title: 'Dynamics', rows: [
    row('Expander reduction', 'exp_gr_db', gr('expander', 24)), row('Expander side-chain', 'exp_sc_db', sc('expander')),
    row('De-esser reduction', 'desser_gr_db', gr('desser')), row('De-esser side-chain', 'desser_sc_db', sc('desser')),
    ...rows('De-hiss reduction, band', 'dehiss_gr_db', 8, gr('dehiss')),
    ...rows('Dynamic EQ reduction, band', 'dyneq_gr_db', 4, gr('dyneq')),
    ...rows('Dynamic EQ side-chain, band', 'dyneq_sc_db', 4, sc('dyneq')),
    row('Mid/side mid reduction', 'msc_gr_m_db', gr('msc')), row('Mid/side side reduction', 'msc_gr_s_db', gr('msc')),
    row('Mid/side mid side-chain', 'msc_sc_m_db', sc('msc')), row('Mid/side side side-chain', 'msc_sc_s_db', sc('msc')),
    row('Glue reduction', 'glue_gr_db', gr('glue')), row('Glue side-chain', 'glue_sc_db', sc('glue')),
  ] },
  { id: 'multiband', title: 'Multiband', rows: [
    ...rows('Band AGC trim, band', 'mbagc_trim_db', 9, { min: -12, max: 12, stage: 'mbagc' }),
    ...rows('Auto EQ gain, band', 'autoeq_gain_db', 9, { min: -12, max: 12, stage: 'autoeq' }),
    ...rows('Compressor reduction, band', 'mbc_gr_db', 9, gr('mbc')),
    ...rows('Compressor side-chain, band', 'mbc_sc_db', 9, sc('mbc')),
    ...rows('Natural dynamics boost,', 'natdyn_boost_db', 3, { min: 0, max: 12, stage: 'natdyn' }, ['low', 'mid', 'high']),
  ] },
  { id: 'colour', title: 'Bass, harmonics, phase', rows: [
    row('True bass fundamental', 'truebass_hz', { min: 0, max: 200, format: hz, stage: 'truebass' }),
    row('True bass confidence', 'truebass_conf', { min: 0, max: 1, format: plain(2), stage: 'truebass' }),
    row('True bass added', 'truebass_add_db', { format: level, stage: 'truebass' }),
    row('Bass max reduction', 'bassmax_gr_db', gr('bassmax')),
    row('Bass max warmth', 'bassmax_warmth_db', { format: level, stage: 'bassmax' }),
    row('Bass drive harmonics', 'bass_harm_db', { format: level, stage: 'bassdrive' }),
    row('Bass drive saturation', 'bass_sat_db', gr('bassdrive')),
    row('Bass drive low band', 'bass_low_db', { format: level, stage: 'bassdrive' }),
    row('Exciter harmonics', 'exciter_harm_db', { format: level, stage: 'exciter' }),
    row('Bandwidth edge found', 'delos_edge_hz', { min: 0, max: 20000, format: hz, panel: 'delos' }),
    row('Restoration edge in use', 'delos_used_hz', { min: 0, max: 20000, format: hz, stage: 'delos' }),
    row('Restoration added', 'delos_add_db', { format: level, stage: 'delos' }),
    row('Phase input positive', 'phase_in_pos_db', { format: dbfs, panel: 'phase' }),
    row('Phase input negative', 'phase_in_neg_db', { format: dbfs, panel: 'phase' }),
    row('Phase output positive', 'phase_out_pos_db', { format: dbfs, stage: 'phase' }),
    row('Phase output negative', 'phase_out_neg_db', { format: dbfs, stage: 'phase' }),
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
    this.ctx = canvas.getContext('2d');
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
      this.fresh = true;
    });
    this.observer = new ResizeObserver((entries) => {
      for (const entry of entries) this.surfaces.get(entry.target)?.resize(entry.contentRect);
      this.historyStale = true;
      this.fresh = true;
    });
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      this.colours = palette();
      this.historyStale = true;
      this.fresh = true;
    });
    this.build(container, onReset);
    this.draw = this.draw.bind(this);
    this.frame = requestAnimationFrame(this.draw);
  }

  surface(canvas) {
    const s = new Surface(canvas, this.observer);
    this.surfaces.set(canvas, s);
    return s;
  }

  build(container, onReset) {
    const formatStrip = el('p', { class: 'format', id: 'format', role: 'status' }, 'No meter data yet');
    container.append(formatStrip);
    this.formatStrip = formatStrip;
    this.groups = [];
    const grid = el('div', { class: 'meter-grid' });
    container.append(grid);
    for (const group of GROUPS) {
      const section = el('section', { class: 'card', 'aria-labelledby': `h-${group.id}` });
      section.append(el('h2', { id: `h-${group.id}` }, group.title));
      const canvas = el('canvas', { class: 'bars', role: 'img', 'aria-label': `${group.title}: bar display; the values are listed below` });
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
        const reset = el('button', { type: 'button', id: 'loudness-reset', class: 'control' }, 'Reset loudness');
        reset.addEventListener('click', onReset);
        section.append(reset);
        const history = el('canvas', { class: 'history', id: 'history', role: 'img',
          'aria-label': 'Loudness history of the last 10 minutes: input and output, momentary and integrated' });
        section.append(el('h3', {}, 'History, 10 minutes'), history,
          el('p', { class: 'legend' }, 'Lines: input momentary, input integrated, output momentary, output integrated; −60 to 0 LUFS.'));
        this.historySurface = this.surface(history);
      }
      grid.append(section);
      this.visibility.observe(section);
      this.groups.push({ group, section, surface: this.surface(canvas), cells });
    }
    const stereo = el('section', { class: 'card', 'aria-labelledby': 'h-gonio' });
    stereo.append(el('h2', { id: 'h-gonio' }, 'Goniometer'));
    const gonio = el('canvas', { class: 'gonio', id: 'gonio', role: 'img', 'aria-label': 'Goniometer: output left and right as a trace' });
    this.gonioText = el('p', { class: 'readout', id: 'gonio-readout' }, '—');
    stereo.append(gonio, this.gonioText);
    this.gonioSurface = this.surface(gonio);
    this.gonioSection = stereo;
    this.visibility.observe(stereo);
    const spectrum = el('section', { class: 'card wide', 'aria-labelledby': 'h-spectrum' });
    spectrum.append(el('h2', { id: 'h-spectrum' }, 'Spectrum, 20 Hz to 20 kHz'));
    const spec = el('canvas', { class: 'spectrum', id: 'spectrum', role: 'img', 'aria-label': 'Input spectrum as bars and output spectrum as a line, 60 bands' });
    this.specIn = el('p', { class: 'readout', id: 'spectrum-in' }, '—');
    this.specOut = el('p', { class: 'readout', id: 'spectrum-out' }, '—');
    spectrum.append(spec, this.specIn, this.specOut);
    this.specSurface = this.surface(spec);
    this.specSection = spectrum;
    this.visibility.observe(spectrum);
    grid.prepend(spectrum);
    grid.prepend(stereo);
    // Loudness and peaks first: they are what an operator looks at.
    grid.prepend(this.groups[1].surface.canvas.parentElement);
    grid.prepend(this.groups[0].surface.canvas.parentElement);
  }

  // The rows of one stage (its own, and those it shows for context) drawn into container, from the same
  // tick and in the same animation frame as the board, only while on screen. Returns false when the stage
  // has no meters.
  addView(container, kind, title) {
    const rows = GROUPS.flatMap((g) => g.rows).filter((r) => r.stage === kind || r.panel === kind);
    if (!rows.length) return false;
    const headingId = `h-stage-${kind}`;
    const section = el('section', { class: 'card stage-meters', 'aria-labelledby': headingId });
    section.append(el('h3', { id: headingId }, title));
    const canvas = el('canvas', { class: 'bars', role: 'img', 'aria-label': `${title}: bar display; the values are listed below` });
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
    this.fresh = true;
    const h = this.history;
    const i = h.next;
    h.inM[i] = num(tick.in_momentary);
    h.inI[i] = num(tick.in_integrated);
    h.outM[i] = num(tick.out_momentary);
    h.outI[i] = num(tick.out_integrated);
    h.next = (i + 1) % HISTORY_TICKS;
    h.count = Math.min(h.count + 1, HISTORY_TICKS);
    h.total++;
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
    this.fresh = true;
  }

  setStage(kind, on) {
    if (!this.enabled) this.enabled = {};
    this.enabled[kind] = Boolean(on);
    this.fresh = true;
  }

  setBypassed(bypassed) {
    this.bypassed = Boolean(bypassed);
    this.fresh = true;
  }

  stageOn(kind, tick) {
    if (!kind) return true;
    if (this.bypassed || !(tick.buffer_frames > 0)) return false;
    return this.enabled ? this.enabled[kind] === true : true;
  }

  draw() {
    this.frame = requestAnimationFrame(this.draw);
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
        setCell(item, on ? 'no value' : 'off');
        continue;
      }
      const span = r.max - r.min;
      const fraction = Math.min(1, Math.max(0, (v - r.min) / span));
      ctx.fillStyle = !r.reverse && fraction > 0.9 ? c.hot : c.fill;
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
    setText(this.gonioText, g.count ? `Trace of the last ${g.count} points; peak ${peak > 1e-9 ? (20 * Math.log10(peak)).toFixed(1) + ' dBFS' : 'silent'}` : 'No trace');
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
    describeSpectrum(this.specIn, 'Input', input);
    describeSpectrum(this.specOut, 'Output', output);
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
    setText(node, `${label}: no signal`);
    return;
  }
  const lo = bandLowHz(best);
  const hi = bandLowHz(best + 1);
  node.dataset.band = String(best);
  node.dataset.lowHz = lo.toFixed(1);
  node.dataset.highHz = hi.toFixed(1);
  setText(node, `${label}: loudest band ${Math.round(lo)}–${Math.round(hi)} Hz at ${num(bands[best]).toFixed(1)} dB`);
}

function formatLine(tick) {
  const frames = tick.buffer_frames;
  const parts = [
    `${tick.sample_rate} Hz`, `${tick.channels} ch`, String(tick.format),
    frames > 0 ? `${frames} frames per block` : 'audio stopped',
    tick.exclusive ? 'exclusive' : 'shared',
  ];
  if (tick.asrc_active) {
    parts.push(`rate converter on: drift ${num(tick.asrc_drift_ppm, 0).toFixed(1)} ppm, fill ${num(tick.asrc_fill_pct, 0).toFixed(0)} %`);
  } else {
    parts.push('rate converter off');
  }
  return `Format: ${parts.join(' · ')}`;
}
