export default {
  id: 'stages', order: 200, parent: null, panel: null, stages: '*',
  title: { de: 'Stufen', en: 'Stages', es: 'Etapas', fr: 'Étages', it: 'Stadi', nl: 'Trappen', pt: 'Estágios' },
  body: {
    de: 'Jede Stufe hat `enabled`.', en: 'Every stage has `enabled`.', es: 'Cada etapa tiene `enabled`.', fr: 'Chaque étage a `enabled`.',
    it: 'Ogni stadio ha `enabled`.', nl: 'Elke trap heeft `enabled`.', pt: 'Cada estágio tem `enabled`.',
  },
};
