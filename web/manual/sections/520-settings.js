// Language and colour scheme of the application.
export default {
  id: 'settings',
  order: 520,
  parent: null,
  panel: 'settings',
  title: { de: 'Einstellungen', en: 'Settings', es: 'Ajustes', fr: 'Réglages', it: 'Impostazioni', nl: 'Instellingen', pt: 'Definições' },
  body: {
    de: `**Sprache**: Deutsch, Englisch, Spanisch, Französisch, Italienisch, Niederländisch oder Portugiesisch (Vorgabe Deutsch). Die Wahl wird im Dienst gespeichert und gilt für jeden Browser; die Hilfe-Taste jedes Bereichs öffnet dieses Handbuch in derselben Sprache.

**Darstellung**: dunkel oder hell. Auch diese Wahl speichert der Dienst. Das Handbuch selbst folgt der Einstellung des Systems.

Kann der Dienst eine Wahl nicht sofort speichern (seine Platte ist voll, seine Datenbank noch nicht offen), gilt sie trotzdem: Der Bereich meldet „In Kraft, aber noch nicht gespeichert“, der Hinweis oben nennt sie, und der Dienst speichert sie, sobald er kann.`,
    en: `**Language**: German, English, Spanish, French, Italian, Dutch or Portuguese (German by default). The choice is stored by the service and applies to every browser; the help button of each panel opens this manual in the same language.

**Appearance**: dark or light. The service stores this choice too. The manual itself follows the system's preference.

When the service cannot store a choice at once (its disk full, its database not open yet), the choice holds all the same: the panel says "In effect, but not stored yet", the notice at the top names it, and the service stores it as soon as it can.`,
    es: `**Idioma**: alemán, inglés, español, francés, italiano, neerlandés o portugués (por defecto alemán). La elección la guarda el servicio y vale para todos los navegadores; el botón de ayuda de cada panel abre este manual en el mismo idioma.

**Aspecto**: oscuro o claro. El servicio también guarda esta elección. El propio manual sigue la preferencia del sistema.

Si el servicio no puede guardar una elección en el acto (su disco lleno, su base de datos aún sin abrir), la elección vale igualmente: el panel indica «En vigor, pero aún no guardado», el aviso de arriba la nombra y el servicio la guarda en cuanto puede.`,
    fr: `**Langue** : allemand, anglais, espagnol, français, italien, néerlandais ou portugais (allemand par défaut). Le choix est enregistré par le service et vaut pour tous les navigateurs ; le bouton d’aide de chaque panneau ouvre ce manuel dans la même langue.

**Apparence** : sombre ou claire. Le service enregistre aussi ce choix. Le manuel lui-même suit la préférence du système.

Si le service ne peut pas enregistrer un choix tout de suite (son disque plein, sa base de données pas encore ouverte), le choix vaut quand même : le panneau indique « En vigueur, mais pas encore enregistré », l’avis en haut le nomme, et le service l’enregistre dès qu’il le peut.`,
    it: `**Lingua**: tedesco, inglese, spagnolo, francese, italiano, olandese o portoghese (predefinito tedesco). La scelta viene salvata dal servizio e vale per ogni browser; il pulsante di aiuto di ogni pannello apre questo manuale nella stessa lingua.

**Aspetto**: scuro o chiaro. Anche questa scelta la salva il servizio. Il manuale stesso segue la preferenza del sistema.

Se il servizio non può salvare subito una scelta (il suo disco pieno, il suo database non ancora aperto), la scelta vale comunque: il pannello indica «In vigore, ma non ancora salvato», l’avviso in alto la nomina e il servizio la salva appena può.`,
    nl: `**Taal**: Duits, Engels, Spaans, Frans, Italiaans, Nederlands of Portugees (standaard Duits). De keuze wordt door de dienst bewaard en geldt voor elke browser; de helpknop van elk paneel opent deze handleiding in dezelfde taal.

**Weergave**: donker of licht. Ook deze keuze bewaart de dienst. De handleiding zelf volgt de voorkeur van het systeem.

Kan de dienst een keuze niet meteen opslaan (zijn schijf vol, zijn database nog niet open), dan geldt de keuze toch: het paneel meldt „Van kracht, maar nog niet opgeslagen”, de melding bovenaan noemt haar, en de dienst slaat haar op zodra hij kan.`,
    pt: `**Idioma**: alemão, inglês, espanhol, francês, italiano, neerlandês ou português (predefinição alemão). A escolha é guardada pelo serviço e vale para todos os navegadores; o botão de ajuda de cada painel abre este manual no mesmo idioma.

**Aspeto**: escuro ou claro. O serviço também guarda esta escolha. O próprio manual segue a preferência do sistema.

Se o serviço não puder guardar uma escolha de imediato (o seu disco cheio, a sua base de dados ainda não aberta), a escolha vale na mesma: o painel indica «Em vigor, mas ainda não guardado», o aviso no topo nomeia-a e o serviço guarda-a assim que puder.`,
  },
};
