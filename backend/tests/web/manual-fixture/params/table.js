// A two-stage parameter table in the shape of web/src/params/table.js, for the manual generator's tests.
export const STAGES = [
  {
    kind: 'glue', messageKind: 'glue', title: 'stage.glue.title', summary: 'stage.glue.summary', position: 'middle',
    params: [
      { key: 'enabled', name: 'param.enabled', help: 'param.enabled.help', type: 'switch', unit: '', default: false },
      { key: 'ratio', name: 'param.glue.ratio', help: 'param.glue.ratio.help', type: 'number', unit: ':1', min: 1, max: 20, step: 0.1, default: 2.5 },
      { key: 'sc_hp_hz', name: 'param.glue.sc_hp_hz', help: 'param.glue.sc_hp_hz.help', type: 'number', unit: 'Hz', min: 20, max: { rate: 0.45, cap: 20000 }, step: 1, default: 100 },
    ],
    solo: false,
  },
  {
    kind: 'eq', messageKind: 'eq', title: 'stage.eq.title', summary: 'stage.eq.summary', position: 'middle',
    params: [{ key: 'enabled', name: 'param.enabled', help: 'param.enabled.help', type: 'switch', unit: '', default: false }],
    bands: {
      count: 4, message: 'vantorel.eq.band.set',
      params: [{ key: 'type', name: 'param.eq.type', help: 'param.eq.type.help', type: 'choice', unit: '', min: 0, max: 1, default: 1, choices: ['choice.eq.type.bell', 'choice.eq.type.shelf'] }],
    },
    solo: true,
  },
];
