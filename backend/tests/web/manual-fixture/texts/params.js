// The texts of the fixture table, one per language (marked with its code so a test can tell them apart).
export default {
  'stage.glue.title': { de: 'Glue de', en: 'Glue en', es: 'Glue es', fr: 'Glue fr', it: 'Glue it', nl: 'Glue nl', pt: 'Glue pt' },
  'stage.glue.summary': { de: 'Holds the mix together (de).', en: 'Holds the mix together (en).', es: 'Holds the mix together (es).', fr: 'Holds the mix together (fr).', it: 'Holds the mix together (it).', nl: 'Holds the mix together (nl).', pt: 'Holds the mix together (pt).' },
  'stage.eq.title': { de: 'Equaliser de', en: 'Equaliser en', es: 'Equaliser es', fr: 'Equaliser fr', it: 'Equaliser it', nl: 'Equaliser nl', pt: 'Equaliser pt' },
  'stage.eq.summary': { de: 'Shapes the tone (de).', en: 'Shapes the tone (en).', es: 'Shapes the tone (es).', fr: 'Shapes the tone (fr).', it: 'Shapes the tone (it).', nl: 'Shapes the tone (nl).', pt: 'Shapes the tone (pt).' },
  'param.enabled': { de: 'Enabled de', en: 'Enabled en', es: 'Enabled es', fr: 'Enabled fr', it: 'Enabled it', nl: 'Enabled nl', pt: 'Enabled pt' },
  'param.enabled.help': { de: 'Switches the stage (de).', en: 'Switches the stage (en).', es: 'Switches the stage (es).', fr: 'Switches the stage (fr).', it: 'Switches the stage (it).', nl: 'Switches the stage (nl).', pt: 'Switches the stage (pt).' },
  'param.glue.ratio': { de: 'Ratio de', en: 'Ratio en', es: 'Ratio es', fr: 'Ratio fr', it: 'Ratio it', nl: 'Ratio nl', pt: 'Ratio pt' },
  'param.glue.ratio.help': { de: 'How hard it compresses (de).', en: 'How hard it compresses (en).', es: 'How hard it compresses (es).', fr: 'How hard it compresses (fr).', it: 'How hard it compresses (it).', nl: 'How hard it compresses (nl).', pt: 'How hard it compresses (pt).' },
  'param.glue.sc_hp_hz': { de: 'Side-chain high-pass de', en: 'Side-chain high-pass en', es: 'Side-chain high-pass es', fr: 'Side-chain high-pass fr', it: 'Side-chain high-pass it', nl: 'Side-chain high-pass nl', pt: 'Side-chain high-pass pt' },
  'param.glue.sc_hp_hz.help': { de: 'Keeps bass out of the detector (de).', en: 'Keeps bass out of the detector (en).', es: 'Keeps bass out of the detector (es).', fr: 'Keeps bass out of the detector (fr).', it: 'Keeps bass out of the detector (it).', nl: 'Keeps bass out of the detector (nl).', pt: 'Keeps bass out of the detector (pt).' },
  'param.eq.type': { de: 'Type de', en: 'Type en', es: 'Type es', fr: 'Type fr', it: 'Type it', nl: 'Type nl', pt: 'Type pt' },
  'param.eq.type.help': { de: 'Filter shape (de).', en: 'Filter shape (en).', es: 'Filter shape (es).', fr: 'Filter shape (fr).', it: 'Filter shape (it).', nl: 'Filter shape (nl).', pt: 'Filter shape (pt).' },
  'choice.eq.type.bell': { de: 'Bell de', en: 'Bell en', es: 'Bell es', fr: 'Bell fr', it: 'Bell it', nl: 'Bell nl', pt: 'Bell pt' },
  'choice.eq.type.shelf': { de: 'Shelf de', en: 'Shelf en', es: 'Shelf es', fr: 'Shelf fr', it: 'Shelf it', nl: 'Shelf nl', pt: 'Shelf pt' },
};
