// The help link in every panel's heading, which opens that panel's section of the user manual.
export default {
  'manual.help': { de: 'Hilfe', en: 'Help', es: 'Ayuda', fr: 'Aide', it: 'Aiuto', nl: 'Help', pt: 'Ajuda' },
  'manual.help.for': {
    de: 'Hilfe zu {panel} (Benutzerhandbuch, neuer Tab)',
    en: 'Help on {panel} (user manual, new tab)',
    es: 'Ayuda sobre {panel} (manual de usuario, pestaña nueva)',
    fr: 'Aide sur {panel} (manuel d’utilisation, nouvel onglet)',
    it: 'Aiuto su {panel} (manuale utente, nuova scheda)',
    nl: 'Help bij {panel} (gebruikershandleiding, nieuw tabblad)',
    pt: 'Ajuda sobre {panel} (manual do utilizador, novo separador)',
  },
};
