// The application's frame: navigation and panel names shared by every part of the page.
export default {
  'panel.meters': { de: 'Messung', en: 'Meters', es: 'Medidores', fr: 'Mesures', it: 'Misure', nl: 'Meters', pt: 'Medidores' },
  'nav.label': { de: 'Bereiche', en: 'Sections', es: 'Secciones', fr: 'Sections', it: 'Sezioni', nl: 'Onderdelen', pt: 'Secções' },
  'group.overview': { de: 'Übersicht', en: 'Overview', es: 'Resumen', fr: 'Vue d’ensemble', it: 'Panoramica', nl: 'Overzicht', pt: 'Visão geral' },
  'group.stages': { de: 'Stufen', en: 'Stages', es: 'Etapas', fr: 'Étages', it: 'Stadi', nl: 'Trappen', pt: 'Estágios' },
  'group.processing': { de: 'Verarbeitung', en: 'Processing', es: 'Procesado', fr: 'Traitement', it: 'Elaborazione', nl: 'Verwerking', pt: 'Processamento' },
  'group.system': { de: 'System', en: 'System', es: 'Sistema', fr: 'Système', it: 'Sistema', nl: 'Systeem', pt: 'Sistema' },
};
