// One stage's panel, built from the parameter table: the stage switch, "revert to preset", its keys,
// crossover frequencies, bands or sides, solo buttons, live readouts and the stage's meters. It sends
// the messages the service takes for that stage and shows what the service reports; values from the
// service are clamped as its setters clamp them, and shown without being sent back. A change the channel
// could not take (it went down, or the service stopped answering, as the change was made) goes out once the
// service answers again only if the value on air is still the one the control showed when it was changed;
// otherwise the control shows the value on air and says that the change was not sent.
import { el } from '../dom.js';
import { t } from '../i18n.js';
import { DEFAULT_SAMPLE_RATE, clampValue } from '../params/table.js';
import { formatValue } from '../widgets/format.js';
import { slider } from '../widgets/slider.js';
import { choice } from '../widgets/choice.js';
import { toggle } from '../widgets/toggle.js';
import { readout } from '../widgets/readout.js';

const WIDGETS = { number: slider, choice, switch: toggle, readout };

// The number of bands in use: a fixed count, or the stage's own key within its limits ("band_count").
function bandsInUse(bands, stageValues) {
  if (typeof bands.count === 'number') return bands.count;
  const [lo, hi] = bands.bandLimit;
  const n = Math.trunc(Number(stageValues && stageValues[bands.count]));
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : hi;
}

export class StagePanel {
  constructor(stage, ctx, hub) {
    this.stage = stage;
    this.ctx = ctx;
    this.hub = hub;
    this.rate = DEFAULT_SAMPLE_RATE;
    // { id, where, param, widget, lastSentAt, onAir (the value the service holds, as far as this page knows),
    //   spareNext (the next snapshot is older than a change sent since), note (why a change was not sent) }
    this.controls = [];
    this.byKey = new Map(); // "key" | "split3" | "band:2:key" | "side:0:key" -> control
    this.liveTick = []; // controls fed from the meters tick: { control, tickKey, index }
    this.soloButtons = [];
    this.bandSections = [];
    this.splitControls = [];
    this.shown = false;
    this.frame = 0;
    this.latestTick = null;
    this.snapshotsHeard = 0;
    this.element = this.build();
  }

  build() {
    const { stage, ctx } = this;
    const root = el('div', { class: 'stage-panel', id: `stage-${stage.kind}` });
    root.append(el('p', { class: 'stage-summary', text: t(stage.summary) }));
    const helps = el('div', { hidden: '' }); // meanings of repeated band and side keys, read by assistive technology
    this.helpIds = new Map();
    const helpFor = (param) => {
      if (!this.helpIds.has(param.help)) {
        const id = `help-${param.help.replace(/\./g, '-')}`;
        helps.append(el('span', { id, text: t(param.help) }));
        this.helpIds.set(param.help, id);
      }
      return this.helpIds.get(param.help);
    };

    const actions = el('div', { class: 'stage-actions' });
    const own = el('div', { class: 'param-grid' });
    for (const param of stage.params) {
      if (param.key === 'enabled') {
        this.addControl({ scope: 'stage' }, param, `${stage.kind}-enabled`, t('stages.switch'), actions, helpFor(param));
        continue;
      }
      const helpId = `${stage.kind}-${param.key}-help`;
      const control = this.addControl({ scope: 'stage' }, param, `${stage.kind}-${param.key}`, t(param.name), own, helpId);
      control.widget.element.append(el('p', { class: 'param-help', id: helpId, text: t(param.help) }));
    }
    const revert = el('button', { type: 'button', id: `${stage.kind}-revert`, class: 'control secondary', text: t('stages.revert'),
      title: t('stages.revert.help') });
    // The service answers a reload it could not do (a preset that holds no settings for this stage) with
    // nothing but a line in its log, and a reload it did with a snapshot for every browser: no snapshot by
    // the time it has handled the request means it was refused.
    const revertNote = el('p', { id: `${stage.kind}-revert-note`, class: 'error stage-note', role: 'alert' });
    revert.addEventListener('click', async () => {
      const heard = this.snapshotsHeard;
      if (!ctx.send({ type: 'vantorel.stage.reload', kind: stage.messageKind }, { note: revertNote })) return;
      if (await ctx.handled() && this.snapshotsHeard === heard) revertNote.textContent = t('stages.revertRefused');
    });
    actions.append(revert);
    if (stage.learn) {
      const learn = el('button', { type: 'button', id: `${stage.kind}-learn`, class: 'control secondary', text: t('stages.learn'),
        title: t('stages.learn.help') });
      learn.addEventListener('click', () => ctx.send({ type: 'vantorel.autoeq.learn' }));
      actions.append(learn);
    }
    root.append(actions, revertNote);
    // The stage's meters near the top, in sight while its keys are adjusted.
    const meters = el('div', { class: 'stage-meter-slot live' });
    if (ctx.board.addView(meters, stage.kind, t('stages.meters'))) root.append(meters);
    if (own.childElementCount) root.append(own);

    if (stage.splits) {
      const { param, count } = stage.splits;
      const grid = el('div', { class: 'param-grid' });
      for (let i = 0; i < count; i++) {
        const control = this.addControl({ scope: 'split', index: i }, param, `${stage.kind}-split${i}`,
          t('stages.numbered', { name: t(param.name), n: i + 1 }), grid, helpFor(param));
        this.splitControls.push(control);
      }
      root.append(el('fieldset', { class: 'group' }, el('legend', { text: t('stages.splits') }), grid));
    }

    if (stage.bands) {
      const bands = stage.bands;
      const count = typeof bands.count === 'number' ? bands.count : bands.bandLimit[1];
      const list = el('div', { class: 'band-list' });
      for (let i = 0; i < count; i++) {
        const grid = el('div', { class: 'param-grid' });
        const section = el('fieldset', { class: 'group band', id: `${stage.kind}-band${i}` },
          el('legend', { text: t('stages.band', { n: i + 1 }) }));
        if (stage.solo) {
          const solo = el('button', { type: 'button', id: `${stage.kind}-b${i}-solo`, class: 'control solo', 'aria-pressed': 'false',
            text: t('stages.solo'), 'aria-label': t('stages.solo.band', { n: i + 1 }) });
          solo.addEventListener('click', () => ctx.send({ type: 'vantorel.solo.set', kind: stage.messageKind,
            band: solo.getAttribute('aria-pressed') === 'true' ? -1 : i }));
          this.soloButtons.push(solo);
          section.append(solo);
        }
        for (const param of bands.params) {
          this.addControl({ scope: 'band', index: i }, param, `${stage.kind}-b${i}-${param.key}`, t(param.name), grid, helpFor(param));
        }
        section.append(grid);
        list.append(section);
        this.bandSections.push(section);
      }
      root.append(list);
    }

    if (stage.sides) {
      const list = el('div', { class: 'band-list' });
      stage.sides.names.forEach((name, i) => {
        const grid = el('div', { class: 'param-grid' });
        for (const param of stage.sides.params) {
          this.addControl({ scope: 'side', index: i }, param, `${stage.kind}-${name}-${param.key}`, t(param.name), grid, helpFor(param));
        }
        list.append(el('fieldset', { class: 'group band', id: `${stage.kind}-${name}` },
          el('legend', { text: t(stage.sides.titles[i]) }), grid));
      });
      root.append(list);
    }

    root.append(helps);
    return root;
  }

  addControl(where, param, id, label, parent, describedBy) {
    const control = { id, where, param, widget: null, lastSentAt: 0, onAir: undefined, spareNext: false, revealNext: false, note: null };
    control.widget = WIDGETS[param.type]({ id, param, label, describedBy, sampleRate: this.rate,
      onChange: (value, from) => this.sendChange(control, value, from) });
    parent.append(control.widget.element);
    this.controls.push(control);
    const { scope, index } = where;
    const key = scope === 'stage' ? param.key : scope === 'split' ? `split${index}` : `${scope}:${index}:${param.key}`;
    this.byKey.set(key, control);
    if (param.type === 'readout' && param.live.startsWith('tick:')) {
      this.liveTick.push({ control, tickKey: param.live.slice(5), index });
    }
    return control;
  }

  // The operator changed a control: the message the service takes for it. from: the value the control
  // showed when the operator began this change (typing into an entry takes a while), else the value on air.
  sendChange(control, value, from = null) {
    const { stage, ctx } = this;
    const { where, param } = control;
    const number = typeof value === 'boolean' ? (value ? 1 : 0) : value;
    control.lastSentAt = performance.now();
    let message;
    if (where.scope === 'stage' && param.key === 'enabled') {
      message = { type: 'vantorel.enabled.set', kind: stage.messageKind, on: value };
      ctx.board.setStage(stage.kind, value); // the sender hears no echo; its meters follow its own switch
    } else if (where.scope === 'stage') {
      message = { type: 'vantorel.params.set', kind: stage.messageKind, key: param.key, value: number };
    } else if (where.scope === 'split') {
      message = { type: 'vantorel.params.set', kind: stage.messageKind, key: `${stage.splits.prefix}${where.index}`, value: number };
    } else if (where.scope === 'band' && param.key === 'enabled' && stage.bands.enabledMessage) {
      message = { type: stage.bands.enabledMessage, band: where.index, on: value };
    } else if (where.scope === 'band') {
      message = { type: stage.bands.message, band: where.index, key: param.key, value: number };
    } else {
      message = { type: stage.sides.message, side: where.index, key: param.key, value: number };
    }
    // A change the channel could not take goes out when the service answers again, if what it was made from
    // is still on air.
    const base = from ?? control.onAir;
    this.showNotSent(control, null);
    const sent = ctx.send(message, {
      keep: [message.type, message.kind, message.key, message.band, message.side].join('|'),
      stillHolds: (snapshot) => {
        const now = this.valueIn(snapshot, control);
        return now === undefined || base === undefined || this.same(param, now, base);
      },
      onSent: () => {
        control.onAir = value;
        control.spareNext = true;
        control.lastSentAt = performance.now();
      },
      onDropped: (snapshot) => {
        this.showNotSent(control, { typed: value, onAir: this.valueIn(snapshot, control) });
        control.revealNext = true; // the snapshot about to be applied shows the value on air, in the entry too
      },
    });
    if (sent) control.onAir = value;
  }

  // Two values of a key as the service would store them are the same (a float the service kept may differ
  // from the double sent in its last digits).
  same(param, a, b) {
    const x = clampValue(param, a, this.rate);
    const y = clampValue(param, b, this.rate);
    if (typeof x !== 'number' || typeof y !== 'number') return x === y;
    return Math.abs(x - y) <= 1e-6 * Math.max(1, Math.abs(x), Math.abs(y));
  }

  // Says beside a control that its change was not sent because the value on air changed meanwhile (null:
  // the note goes, with the control's next change).
  showNotSent(control, what) {
    if (!what) {
      if (control.note) control.note.textContent = '';
      return;
    }
    if (!control.note) {
      control.note = el('p', { id: `${control.id}-not-sent`, class: 'field-note error', role: 'alert' });
      control.widget.element.append(control.note);
    }
    control.note.textContent = t('stages.notResent', { typed: formatValue(control.param, what.typed),
      onAir: formatValue(control.param, what.onAir) });
  }

  // The value of a control in a snapshot ("vantorel.params"), or undefined when the snapshot lacks it.
  valueIn(snapshot, control) {
    const values = snapshot && snapshot[this.stage.kind];
    if (!values || typeof values !== 'object') return undefined;
    const { scope, index } = control.where;
    const key = control.param.key;
    if (scope === 'stage') return values[key];
    if (scope === 'split') return Array.isArray(values.splits) ? values.splits[index] : values[`split${index}`];
    if (scope === 'band') {
      const band = Array.isArray(values.bands) ? values.bands.find((b) => b && b.band === index) : null;
      return band ? band[key] : undefined;
    }
    const side = values[this.stage.sides.names[index]];
    return side && typeof side === 'object' ? side[key] : undefined;
  }

  // Any "vantorel.params" replaces every value of the stage. sparedAfter: when the snapshot answers this
  // page's own request, the time that request went out; a control changed after it keeps its value, since
  // the service answered before it handled that change.
  applySnapshot(snapshot, sparedAfter) {
    this.snapshotsHeard++;
    const values = snapshot[this.stage.kind];
    if (!values || typeof values !== 'object') return;
    for (const control of this.controls) {
      const value = this.valueIn(snapshot, control);
      if (value === undefined || control.param.live?.startsWith('tick:')) continue;
      // A change sent after this snapshot was made (one that waited for the service) is newer than it.
      if (control.spareNext) {
        control.spareNext = false;
        continue;
      }
      if (sparedAfter !== null && control.lastSentAt > sparedAfter) continue;
      control.onAir = value;
      control.widget.receive(value);
      if (control.revealNext) {
        control.revealNext = false;
        if (control.widget.reveal) control.widget.reveal();
      }
    }
    if (this.stage.bands && typeof this.stage.bands.count !== 'number') {
      const used = bandsInUse(this.stage.bands, values);
      this.bandSections.forEach((section, i) => { section.hidden = i >= used; });
      this.splitControls.forEach((control, i) => { control.widget.element.hidden = i >= used - 1; });
    }
  }

  // Another browser's change ("vantorel.param.changed"), carried as it was sent, before the clamp.
  applyChange(message) {
    let key = message.key;
    if (typeof key !== 'string') return;
    if (Number.isInteger(message.band)) key = `band:${message.band}:${key}`;
    else if (Number.isInteger(message.side)) key = `side:${message.side}:${key}`;
    const control = this.byKey.get(key);
    if (!control || control.param.type === 'readout') return;
    control.onAir = message.value;
    control.widget.receive(message.value);
  }

  applySolo(band) {
    this.soloButtons.forEach((button, i) => button.setAttribute('aria-pressed', band === i ? 'true' : 'false'));
  }

  setSampleRate(rate) {
    if (!(rate > 0) || rate === this.rate) return;
    this.rate = rate;
    for (const control of this.controls) control.widget.setSampleRate(rate);
  }

  // Live readouts from the tick: written in an animation frame, only while the panel is shown.
  tick(message) {
    if (!this.liveTick.length || !this.shown) return;
    this.latestTick = message;
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      const tick = this.latestTick;
      for (const { control, tickKey, index } of this.liveTick) {
        const v = tick[tickKey];
        const x = Array.isArray(v) ? v[index] : v;
        if (typeof x === 'number') control.widget.receive(x);
      }
    });
  }

  get anyHeld() {
    return this.controls.some((c) => c.widget.held);
  }
}
