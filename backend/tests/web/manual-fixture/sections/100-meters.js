export default {
  id: 'meters', order: 100, parent: null, panel: 'meters',
  title: { de: 'Messung', en: 'Meters', es: 'Medidores', fr: 'Mesures', it: 'Misure', nl: 'Meters', pt: 'Medidores' },
  body: {
    de: 'Die Pegel in dBFS. Siehe [Stufen](#stages).', en: 'The levels in dBFS. See [Stages](#stages).', es: 'Los niveles en dBFS. Véase [Etapas](#stages).',
    fr: 'Les niveaux en dBFS. Voir [Étages](#stages).', it: 'I livelli in dBFS. Vedi [Stadi](#stages).', nl: 'De niveaus in dBFS. Zie [Trappen](#stages).',
    pt: 'Os níveis em dBFS. Ver [Estágios](#stages).',
  },
};
