// The one parameter table: every stage of the parameter snapshot with every key, its unit, its setter
// range, its default and the text keys of its name and meaning. The stage panels are built from it and
// the manuals are generated from it, so both say the same. Pure data (plus two small pure helpers):
// no DOM, no imports, importable from Node and from the page.
//
// STAGES, in the snapshot's default chain order (plug-in slots have no snapshot member and are left out):
//   kind         the snapshot's member ("agc_r128" for the leveller); panel id "stage-" + kind
//   messageKind  the kind sent in "vantorel.params.set" and "vantorel.enabled.set" ("agc" for "agc_r128")
//   title, summary  text keys (name of the stage, one sentence on what it does)
//   position     'head' | 'middle' | 'tail'
//   params       the stage's own keys; "enabled" is the stage switch ("vantorel.enabled.set"), the others go
//                through "vantorel.params.set" (none for "eq", "dyneq", "msc": they have only band or side keys)
//   splits       (nine-band stages) { count: 8, prefix: 'split', snapshot: 'splits', param }: key "split0" to
//                "split7" through "vantorel.params.set"; the snapshot holds them in the array "splits"
//   bands        { count, message, params, enabledMessage? }: count is a number, or 'band_count' (a snapshot key
//                of the stage, used within bandLimit); keys go through message with "band"; enabledMessage, when
//                present, carries a band's switch ({band, on}) instead of key "enabled" of message
//   sides        { names, message, params }: keys go through message with "side" (index into names)
//   solo         band solo buttons ("vantorel.solo.set" with messageKind)
//   learn        the stage has "vantorel.autoeq.learn"
//
// PARAM:
//   key, name, help (text keys), type 'number' | 'choice' | 'switch' | 'readout'
//   unit         symbol shown after the value ('' for a plain number)
//   min, max     setter range; a rate-bound end is { rate: f } (f x sample rate), optionally { rate, cap }
//   step         the control's step; integer: true when the setter truncates toward zero (counts)
//   log          the control moves on a logarithmic scale (wide frequency ranges)
//   default      a number or boolean; for band and side keys it may be an array (one value per band or side)
//   choices      for 'choice': text keys, index = the integer value (every choice key starts at 0)
//   nonzero      for 'switch': the setter takes any value other than 0 as on (else value >= 0.5)
//   live         for 'readout': where the value comes from: 'tick:<key>' (the meters tick, per band when the
//                tick's value is an array) or 'params' (the "vantorel.params" snapshot only)

export const DEFAULT_SAMPLE_RATE = 48000;

const HALF_RATE = { rate: 0.45 };

function makeParam(prefix, key, type, spec) {
  const name = `param.${prefix}.${key}`;
  return { key, name, help: `${name}.help`, type, unit: '', ...spec };
}

// Short builders: n(key, unit, min, max, step, default, extra), sw(key, default, extra), ch(key, choices, default),
// ro(key, unit, live). prefix is the text-key stem: "<kind>", "<kind>.band" or "msc.side".
const builders = (prefix) => ({
  n: (key, unit, min, max, step, def, extra = {}) => makeParam(prefix, key, 'number', { unit, min, max, step, default: def, ...extra }),
  int: (key, min, max, def) => makeParam(prefix, key, 'number', { min, max, step: 1, integer: true, default: def }),
  sw: (key, def, extra = {}) => makeParam(prefix, key, 'switch', { default: def, ...extra }),
  ch: (key, choices, def) => makeParam(prefix, key, 'choice', { min: 0, max: choices.length - 1, step: 1, integer: true, default: def, choices }),
  ro: (key, unit, live, extra = {}) => makeParam(prefix, key, 'readout', { unit, live, ...extra }),
});

const DETECTOR = ['choice.detector.peak', 'choice.detector.rms', 'choice.detector.auto'];
const HARMONICS = ['choice.harmonics.even', 'choice.harmonics.odd', 'choice.harmonics.both'];
const OPTO_SPEED = ['choice.opto_speed.slow', 'choice.opto_speed.normal', 'choice.opto_speed.fast'];
const EQ_TYPE = ['choice.eq.type.bell', 'choice.eq.type.low_shelf', 'choice.eq.type.high_shelf',
  'choice.eq.type.lowpass', 'choice.eq.type.highpass'];

function stage(kind, position, build) {
  const own = builders(kind);
  const spec = build(own, builders(`${kind}.band`), builders(`${kind}.side`));
  const params = [makeParam(kind, 'enabled', 'switch', { default: false }), ...(spec.params || [])];
  const result = { kind, messageKind: kind, title: `stage.${kind}.title`, summary: `stage.${kind}.summary`, position,
    solo: false, learn: false, ...spec, params };
  return result;
}

function splits(kind, defaults) {
  const { n } = builders(kind);
  return { count: 8, prefix: 'split', snapshot: 'splits', param: n('split', 'Hz', 20, HALF_RATE, 1, defaults, { log: true }) };
}

const NINE_SPLITS = [80, 200, 500, 1000, 2000, 4000, 8000, 12000];

export const STAGES = [
  stage('subsonic', 'head', ({ n, sw }) => ({ params: [
    n('freq', 'Hz', 5, HALF_RATE, 1, 30, { log: true }),
    n('q', '', 0.1, 5, 0.001, 0.707),
    sw('lp_enabled', false),
    n('lp_freq', 'Hz', 8000, 20000, 10, 18000),
  ] })),
  stage('dehum', 'head', ({ n, int }) => ({ params: [
    n('freq', 'Hz', 30, HALF_RATE, 0.1, 50, { log: true }),
    n('q', '', 1, 100, 0.1, 30),
    int('harmonics', 0, 3, 3),
  ] })),
  stage('declip', 'head', ({ n }) => ({ params: [
    n('threshold', '', 0.5, 0.999, 0.001, 0.97),
  ] })),
  stage('dehiss', 'head', ({ n }, band) => ({
    params: [
      n('threshold_offset_db', 'dB', 0, 24, 0.1, 6),
      n('ratio', ':1', 1, 20, 0.1, 3),
      n('attack_ms', 'ms', 0.05, 200, 0.05, 5),
      n('release_ms', 'ms', 1, 5000, 1, 80),
      n('floor_track_ms', 'ms', 100, 30000, 10, 2000),
      n('range_db', 'dB', -40, 0, 0.1, -9),
    ],
    bands: { count: 8, message: 'vantorel.dehiss.band.set', params: [
      band.sw('enabled', true),
      band.n('freq', 'Hz', 20, HALF_RATE, 1, [125, 250, 500, 1000, 2000, 4000, 8000, 16000], { log: true }),
      band.n('q', '', 0.1, 10, 0.1, 1.4),
    ] },
    solo: true,
  })),
  stage('delos', 'middle', ({ n, sw }) => ({ params: [
    sw('auto', true),
    n('freq', 'Hz', 10000, 16000, 10, 16000),
    n('amount_db', 'dB', -60, 0, 0.1, -12),
  ] })),
  stage('phase', 'middle', ({ n, int }) => ({ params: [
    n('freq', 'Hz', 20, { rate: 0.2 }, 1, 100, { log: true }),
    n('q', '', 0.1, 5, 0.01, 0.5),
    int('stages', 1, 4, 4),
  ] })),
  { ...stage('agc_r128', 'middle', ({ n }) => ({ params: [
    n('target_lufs', 'LUFS', -40, 0, 0.1, -23),
    n('max_gain_db', 'dB', 0, 24, 0.1, 12),
    n('max_atten_db', 'dB', -24, 0, 0.1, -12),
    n('tolerance_lu', 'LU', 0, 6, 0.1, 0.8),
    n('up_db_per_s', 'dB/s', 0.05, 6, 0.05, 0.3),
    n('down_db_per_s', 'dB/s', 0.05, 12, 0.05, 0.8),
    n('gate_lufs', 'LUFS', -70, -20, 0.5, -50),
    n('window_s', 's', 3, 60, 1, 3),
    n('boost_db', 'dB', 0, 12, 0.1, 0),
    n('boost_rate', 'dB/s', 0.1, 6, 0.1, 1),
    n('boost_below_lu', 'LU', 2, 20, 0.5, 8),
  ] })), messageKind: 'agc' },
  stage('expander', 'middle', ({ n }) => ({ params: [
    n('threshold_db', 'dBFS', -90, 0, 0.5, -55),
    n('ratio', ':1', 1, 100, 0.1, 4),
    n('attack_ms', 'ms', 0.05, 100, 0.05, 1),
    n('release_ms', 'ms', 1, 5000, 1, 200),
    n('range_db', 'dB', -80, 0, 0.5, -20),
  ] })),
  stage('desser', 'middle', ({ n }) => ({ params: [
    n('freq', 'Hz', 1000, HALF_RATE, 10, 6500, { log: true }),
    n('threshold_db', 'dBFS', -60, 0, 0.5, -22),
    n('ratio', ':1', 1, 20, 0.1, 4),
    n('attack_ms', 'ms', 0.05, 50, 0.05, 0.5),
    n('release_ms', 'ms', 1, 1000, 1, 50),
    n('range_db', 'dB', -40, 0, 0.1, -9),
    n('prog', '', 0, 1, 0.01, 0),
  ] })),
  stage('natdyn', 'middle', ({ n }) => ({ params: [
    n('amount', '', 0, 1, 0.01, 0.5),
    n('max_db', 'dB', 0, 12, 0.1, 6),
    n('thresh_db', 'dB', 1, 12, 0.1, 4),
    n('attack_ms', 'ms', 0.1, 5, 0.05, 0.5),
    n('punch_ms', 'ms', 5, 50, 0.5, 15),
    n('release_ms', 'ms', 5, 100, 1, 20),
    n('guard', '', 0, 1, 0.01, 0.7),
    n('lo_split', 'Hz', 80, 400, 1, 200),
    n('hi_split', 'Hz', 1500, 6000, 10, 3000),
    n('lo_weight', '', 0, 2, 0.01, 1),
    n('mid_weight', '', 0, 2, 0.01, 1),
    n('hi_weight', '', 0, 2, 0.01, 1),
  ] })),
  stage('mbagc', 'middle', ({ n }, band) => ({
    params: [
      n('range_db', 'dB', 0, 36, 0.1, 12),
      n('track_db_per_s', 'dB/s', 0, 10, 0.01, 0.4),
    ],
    splits: splits('mbagc', NINE_SPLITS),
    bands: { count: 9, message: 'vantorel.mbagc.band.set', params: [
      band.sw('enabled', true),
      band.n('target_dbfs', 'dBFS', -60, 0, 0.1, [-22.4, -27.1, -27.7, -28.8, -29.1, -29.2, -29.6, -31.7, -29.9]),
      band.ro('trim_db', 'dB', 'tick:mbagc_trim_db'),
    ] },
    solo: true,
  })),
  stage('autoeq', 'middle', ({ n, ro }, band) => ({
    params: [
      n('range_db', 'dB', 0, 18, 0.1, 6),
      n('speed_db_per_s', 'dB/s', 0.01, 5, 0.01, 0.2),
      n('strength', '', 0, 1, 0.01, 1),
      n('gate_dbfs', 'dBFS', -80, -20, 0.5, -50),
      ro('makeup_db', 'dB', 'params'),
      ro('measuring', '', 'params'),
    ],
    splits: splits('autoeq', NINE_SPLITS),
    bands: { count: 9, message: 'vantorel.autoeq.band.set', params: [
      band.sw('enabled', true, { nonzero: true }),
      band.n('target_rel_db', 'dB', -60, 12, 0.1, [-8, -6, -6, -8.5, -11.5, -16, -20.5, -27, -33.5]),
      band.ro('measured_rel_db', 'dB', 'params'),
      band.ro('gain_db', 'dB', 'tick:autoeq_gain_db'),
    ] },
    solo: true,
    learn: true,
  })),
  stage('dyneq', 'middle', (own, band) => ({
    bands: { count: 4, message: 'vantorel.dyneq.band.set', params: [
      band.sw('enabled', true),
      band.n('freq', 'Hz', 20, HALF_RATE, 1, [120, 400, 2000, 6000], { log: true }),
      band.n('q', '', 0.1, 18, 0.01, 1),
      band.n('threshold_db', 'dBFS', -80, 0, 0.5, -15),
      band.n('ratio', ':1', 1, 50, 0.1, 3),
      band.n('attack_ms', 'ms', 0.05, 200, 0.05, [5, 5, 3, 1]),
      band.n('release_ms', 'ms', 1, 5000, 1, [80, 80, 60, 40]),
      band.n('range_db', 'dB', -40, 0, 0.1, -9),
    ] },
  })),
  stage('stereo', 'middle', ({ n, sw }) => ({ params: [
    n('width', '', 0, 2, 0.01, 1),
    sw('dynamic', true, { nonzero: true }),
    n('max_width', '', 1, 2, 0.01, 1.5),
    n('min_corr', '', 0, 0.8, 0.01, 0.35),
  ] })),
  stage('bassmono', 'middle', ({ n, int }) => ({ params: [
    n('freq', 'Hz', 20, HALF_RATE, 1, 100, { log: true }),
    int('order', 1, 2, 2),
  ] })),
  stage('truebass', 'middle', ({ n }) => ({ params: [
    n('lo_hz', 'Hz', 25, 60, 1, 30),
    n('hi_hz', 'Hz', 60, 160, 1, 100),
    n('amount_db', 'dB', -24, 6, 0.1, -3),
    n('sub_db', 'dB', -60, 0, 0.1, -60),
    n('ceiling_db', 'dBFS', -20, 0, 0.1, -6),
  ] })),
  stage('bassmax', 'middle', ({ n, ch }) => ({ params: [
    n('pultec_freq', 'Hz', 30, 100, 1, 60),
    n('pultec_boost_db', 'dB', 0, 10, 0.1, 3.5),
    n('pultec_atten_db', 'dB', 0, 10, 0.1, 2),
    n('opto_drive_db', 'dB', 0, 12, 0.1, 3.5),
    ch('opto_speed', OPTO_SPEED, 1),
    n('warmth_db', 'dB', -60, 0, 0.1, -12),
  ] })),
  stage('bassdrive', 'middle', ({ n, ch }) => ({ params: [
    n('freq', 'Hz', 30, 200, 1, 90),
    n('drive', '', 0, 8, 0.01, 2),
    n('harm_db', 'dB', -60, 0, 0.1, -14),
    n('bass_db', 'dB', -12, 12, 0.1, 0),
    ch('mode', HARMONICS, 2),
  ] })),
  stage('mbc', 'middle', ({ n, ro }, band) => ({
    params: [
      ro('band_count', '', 'params', { default: 9 }),
      n('density', '', 0, 1, 0.01, 0),
      n('prog', '', 0, 1, 0.01, 0),
    ],
    splits: splits('mbc', [120, 400, 1500, 4000, 7000, 9500, 11500, 13500]),
    bands: { count: 'band_count', bandLimit: [3, 9], message: 'vantorel.mbc.band.set', params: [
      band.sw('enabled', true),
      band.n('threshold_db', 'dBFS', -90, 0, 0.1, [-19.4, -24.1, -24.7, -25.8, -26.1, -26.2, -26.6, -28.7, -26.9]),
      band.n('ratio', ':1', 1, 50, 0.1, 2.5),
      band.n('attack_ms', 'ms', 0.05, 200, 0.05, [5, 5, 5, 3, 3, 2, 2, 1, 1]),
      band.n('release_ms', 'ms', 1, 5000, 1, [80, 80, 60, 50, 40, 30, 30, 20, 20]),
      band.n('makeup_db', 'dB', -24, 24, 0.1, 0),
      band.ch('detector_mode', DETECTOR, 0),
    ] },
    solo: true,
  })),
  stage('msc', 'middle', (own, band, side) => ({
    sides: { names: ['mid', 'side'], titles: ['side.msc.mid', 'side.msc.side'], message: 'vantorel.msc.side.set', params: [
      side.sw('enabled', true),
      side.n('threshold_db', 'dBFS', -90, 0, 0.1, -18),
      side.n('ratio', ':1', 1, 50, 0.1, [3, 2]),
      side.n('attack_ms', 'ms', 0.05, 200, 0.05, [5, 10]),
      side.n('release_ms', 'ms', 1, 5000, 1, [80, 150]),
      side.n('makeup_db', 'dB', -24, 24, 0.1, 0),
      side.n('prog', '', 0, 1, 0.01, 0),
      side.ch('detector_mode', DETECTOR, 0),
    ] },
  })),
  stage('glue', 'middle', ({ n, ch }) => ({ params: [
    n('threshold_db', 'dBFS', -60, 0, 0.1, -12),
    n('ratio', ':1', 1, 20, 0.1, 2),
    n('attack_ms', 'ms', 0.1, 500, 0.1, 30),
    n('release_ms', 'ms', 1, 5000, 1, 200),
    n('knee_db', 'dB', 0, 24, 0.1, 6),
    n('makeup_db', 'dB', -12, 24, 0.1, 0),
    n('sc_hp_hz', 'Hz', 0, HALF_RATE, 1, 0),
    n('prog', '', 0, 1, 0.01, 0),
    ch('detector_mode', DETECTOR, 0),
  ] })),
  stage('eq', 'middle', (own, band) => ({
    bands: { count: 4, message: 'vantorel.eq.band.set', enabledMessage: 'vantorel.eq.band.enabled.set', params: [
      band.sw('enabled', true),
      band.ch('type', EQ_TYPE, [1, 0, 0, 2]),
      band.n('freq', 'Hz', 10, { rate: 0.49 }, 1, [80, 250, 2500, 10000], { log: true }),
      band.n('gain_db', 'dB', -24, 24, 0.1, 0),
      band.n('q', '', 0.1, 18, 0.01, [0.707, 1, 1, 0.707]),
    ] },
  })),
  stage('exciter', 'middle', ({ n, ch }) => ({ params: [
    n('freq', 'Hz', 1000, HALF_RATE, 10, 5000, { log: true }),
    n('drive', '', 0.1, 3, 0.01, 1),
    n('mix_db', 'dB', -60, 0, 0.1, -24),
    ch('mode', HARMONICS, 2),
  ] })),
  stage('softclip', 'tail', ({ n }) => ({ params: [
    n('threshold_db', 'dBFS', -24, 0, 0.1, -2),
    n('ceiling_db', 'dBFS', -24, 0, 0.1, -0.5),
    n('knee', '', 0.1, 10, 0.1, 1),
  ] })),
  stage('brickwall', 'tail', ({ n, sw }) => ({ params: [
    n('ceiling_db', 'dBTP', -24, 0, 0.1, -1),
    n('release_ms', 'ms', 1, 5000, 1, 80),
    n('attack_ms', 'ms', 0.05, 50, 0.05, 0.5),
    n('lookahead_ms', 'ms', 0.1, 20, 0.1, 1.5),
    sw('oversample', true),
  ] })),
];

export const stageByKind = (kind) => STAGES.find((s) => s.kind === kind);

// The stage of a kind as the service's messages name it ("agc" is the snapshot's "agc_r128").
export const stageByMessageKind = (kind) => STAGES.find((s) => s.messageKind === kind);

// The default of a param, for band or side index i where defaults differ per band.
export const defaultOf = (param, i = 0) => (Array.isArray(param.default) ? param.default[i] : param.default);

const bound = (end, sampleRate) => (typeof end === 'number' ? end
  : Math.min(end.rate * sampleRate, end.cap === undefined ? Infinity : end.cap));

// The setter range at this sample rate (48000 when not known yet).
export function resolveRange(param, sampleRate) {
  const rate = sampleRate > 0 ? sampleRate : DEFAULT_SAMPLE_RATE;
  return { min: bound(param.min, rate), max: bound(param.max, rate) };
}

// The value the service stores for value, as its setters clamp it: NaN and anything below the range give
// the minimum; integer keys are truncated toward zero first; switches take value >= 0.5 (or any value
// other than 0 for the "nonzero" ones) and booleans as they are. Readouts pass through when they are numbers.
export function clampValue(param, value, sampleRate) {
  if (param.type === 'switch') {
    if (typeof value === 'boolean') return value;
    const x = Number(value);
    return param.nonzero ? x !== 0 && !Number.isNaN(x) : x >= 0.5;
  }
  if (param.type === 'readout') return value;
  let x = typeof value === 'boolean' ? Number(value) : Number(value);
  const { min, max } = resolveRange(param, sampleRate);
  if (Number.isNaN(x)) return min;
  if (param.integer) x = Math.trunc(x);
  return x > max ? max : x < min ? min : x;
}
