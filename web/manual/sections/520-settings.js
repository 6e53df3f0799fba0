// Language and colour scheme of the application.
export default {
  id: 'settings',
  order: 520,
  parent: null,
  panel: 'settings',
  title: { de: 'Einstellungen', en: 'Settings', es: 'Ajustes', fr: 'Réglages', it: 'Impostazioni', nl: 'Instellingen', pt: 'Definições' },
  body: {
    de: `**Sprache**: Deutsch, Englisch, Spanisch, Französisch, Italienisch, Niederländisch oder Portugiesisch (Vorgabe Deutsch). Die Wahl wird im Dienst gespeichert und gilt für jeden Browser; die Hilfe-Taste jedes Bereichs öffnet dieses Handbuch in derselben Sprache.

**Darstellung**: dunkel oder hell. Auch diese Wahl speichert der Dienst. Das Handbuch selbst folgt der Einstellung des Systems.`,
    en: `**Language**: German, English, Spanish, French, Italian, Dutch or Portuguese (German by default). The choice is stored by the service and applies to every browser; the help button of each panel opens this manual in the same language.

**Appearance**: dark or light. The service stores this choice too. The manual itself follows the system's preference.`,
    es: `**Idioma**: alemán, inglés, español, francés, italiano, neerlandés o portugués (por defecto alemán). La elección la guarda el servicio y vale para todos los navegadores; el botón de ayuda de cada panel abre este manual en el mismo idioma.

**Aspecto**: oscuro o claro. El servicio también guarda esta elección. El propio manual sigue la preferencia del sistema.`,
    fr: `**Langue** : allemand, anglais, espagnol, français, italien, néerlandais ou portugais (allemand par défaut). Le choix est enregistré par le service et vaut pour tous les navigateurs ; le bouton d’aide de chaque panneau ouvre ce manuel dans la même langue.

**Apparence** : sombre ou claire. Le service enregistre aussi ce choix. Le manuel lui-même suit la préférence du système.`,
    it: `**Lingua**: tedesco, inglese, spagnolo, francese, italiano, olandese o portoghese (predefinito tedesco). La scelta viene salvata dal servizio e vale per ogni browser; il pulsante di aiuto di ogni pannello apre questo manuale nella stessa lingua.

**Aspetto**: scuro o chiaro. Anche questa scelta la salva il servizio. Il manuale stesso segue la preferenza del sistema.`,
    nl: `**Taal**: Duits, Engels, Spaans, Frans, Italiaans, Nederlands of Portugees (standaard Duits). De keuze wordt door de dienst bewaard en geldt voor elke browser; de helpknop van elk paneel opent deze handleiding in dezelfde taal.

**Weergave**: donker of licht. Ook deze keuze bewaart de dienst. De handleiding zelf volgt de voorkeur van het systeem.`,
    pt: `**Idioma**: alemão, inglês, espanhol, francês, italiano, neerlandês ou português (predefinição alemão). A escolha é guardada pelo serviço e vale para todos os navegadores; o botão de ajuda de cada painel abre este manual no mesmo idioma.

**Aspeto**: escuro ou claro. O serviço também guarda esta escolha. O próprio manual segue a preferência do sistema.`,
  },
};
