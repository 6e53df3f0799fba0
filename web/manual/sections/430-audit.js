// The change log: what the service records (preset applications, stage reloads, chain orders) and how
// the list is filtered.
export default {
  id: 'audit',
  order: 430,
  parent: null,
  panel: 'audit',
  title: { de: 'Änderungsliste', en: 'Audit list', es: 'Lista de cambios', fr: 'Journal des modifications', it: 'Elenco delle modifiche', nl: 'Wijzigingslijst', pt: 'Lista de alterações' },
  body: {
    de: `Die Änderungsliste zeigt, was der Dienst von den Änderungen aus den Browsern festhält, die neueste zuerst. Das sind drei Arten:

- ein angewandtes Preset (Art \`preset\`, Schlüssel \`apply\`, neuer Wert: der Name des Presets);
- eine Stufe, die mit „Auf Preset zurücksetzen“ aus dem aktiven Preset neu geladen wurde (Art \`stage\`, Schlüssel \`reload\`, neuer Wert: die Kennung der Stufe);
- eine neue Reihenfolge der Kette (Art \`chain\`, Schlüssel \`order\`, neuer Wert: die Reihenfolge).

Jede Zeile nennt die Zeit (UTC), wer die Änderung vorgenommen hat (\`local\` für den Rechner selbst, sonst die Adresse des Browsers) und woher sie kam (\`ws\`, der Steuerkanal); der alte Wert bleibt leer. Parameteränderungen, Bankwechsel und die Einstellungen von Geräten, Streams, Aufnahme und Plug-ins werden nicht festgehalten. Die Liste wird im Dienst gespeichert und ist für jeden Browser dieselbe; die Felder darüber filtern nach Art, Benutzer, Anfang der Art und Zahl der Zeilen.`,
    en: `The audit list shows what the service records of the changes made from the browsers, newest first. It records three kinds:

- a preset applied (kind \`preset\`, key \`apply\`, new value: the preset's name);
- a stage reloaded from the active preset with "Revert to preset" (kind \`stage\`, key \`reload\`, new value: the stage's id);
- a new processing order (kind \`chain\`, key \`order\`, new value: the order).

Each row gives the time (UTC), who made the change (\`local\` for the machine itself, else the browser's address) and where it came from (\`ws\`, the control channel); the old value stays empty. Parameter changes, bank switches and the settings of devices, streams, the recorder and plug-ins are not recorded. The list is kept by the service and is the same for every browser; the fields above it filter it by kind, user, the beginning of the kind and the number of rows.`,
    es: `La lista de cambios muestra lo que el servicio registra de los cambios hechos desde los navegadores, el más reciente primero. Registra tres tipos:

- un preset aplicado (tipo \`preset\`, clave \`apply\`, valor nuevo: el nombre del preset);
- una etapa recargada desde el preset activo con «Volver al preset» (tipo \`stage\`, clave \`reload\`, valor nuevo: el identificador de la etapa);
- un nuevo orden de la cadena (tipo \`chain\`, clave \`order\`, valor nuevo: el orden).

Cada fila indica la hora (UTC), quién hizo el cambio (\`local\` para el propio equipo, si no la dirección del navegador) y de dónde vino (\`ws\`, el canal de control); el valor anterior queda vacío. Los cambios de parámetros, los cambios de banco y los ajustes de dispositivos, streams, grabadora y plug-ins no se registran. La lista la guarda el servicio y es la misma para todos los navegadores; los campos de encima la filtran por tipo, usuario, comienzo del tipo y número de filas.`,
    fr: `Le journal des modifications montre ce que le service enregistre des modifications faites depuis les navigateurs, la plus récente en premier. Il en enregistre trois sortes :

- un préréglage appliqué (type \`preset\`, clé \`apply\`, nouvelle valeur : le nom du préréglage) ;
- un étage rechargé depuis le préréglage actif avec « Revenir au préréglage » (type \`stage\`, clé \`reload\`, nouvelle valeur : l’identifiant de l’étage) ;
- un nouvel ordre de la chaîne (type \`chain\`, clé \`order\`, nouvelle valeur : l’ordre).

Chaque ligne donne l’heure (UTC), qui a fait la modification (\`local\` pour la machine elle-même, sinon l’adresse du navigateur) et d’où elle vient (\`ws\`, le canal de commande) ; l’ancienne valeur reste vide. Les changements de paramètres, les changements de banque et les réglages des périphériques, des flux, de l’enregistreur et des plug-ins ne sont pas enregistrés. Le journal est conservé par le service et identique pour tous les navigateurs ; les champs au-dessus le filtrent par type, utilisateur, début du type et nombre de lignes.`,
    it: `L’elenco delle modifiche mostra ciò che il servizio registra delle modifiche fatte dai browser, la più recente per prima. Ne registra tre tipi:

- un preset applicato (tipo \`preset\`, chiave \`apply\`, nuovo valore: il nome del preset);
- uno stadio ricaricato dal preset attivo con «Torna al preset» (tipo \`stage\`, chiave \`reload\`, nuovo valore: l’identificativo dello stadio);
- un nuovo ordine della catena (tipo \`chain\`, chiave \`order\`, nuovo valore: l’ordine).

Ogni riga indica l’ora (UTC), chi ha fatto la modifica (\`local\` per la macchina stessa, altrimenti l’indirizzo del browser) e da dove è arrivata (\`ws\`, il canale di controllo); il valore vecchio resta vuoto. Le modifiche dei parametri, i cambi di banco e le impostazioni di dispositivi, stream, registratore e plug-in non vengono registrati. L’elenco è conservato dal servizio ed è uguale per ogni browser; i campi sopra lo filtrano per tipo, utente, inizio del tipo e numero di righe.`,
    nl: `De wijzigingslijst toont wat de dienst vastlegt van de wijzigingen vanuit de browsers, de nieuwste eerst. Hij legt drie soorten vast:

- een toegepast preset (soort \`preset\`, sleutel \`apply\`, nieuwe waarde: de naam van het preset);
- een trap die met ‘Terug naar preset’ opnieuw uit het actieve preset is geladen (soort \`stage\`, sleutel \`reload\`, nieuwe waarde: de aanduiding van de trap);
- een nieuwe ketenvolgorde (soort \`chain\`, sleutel \`order\`, nieuwe waarde: de volgorde).

Elke regel geeft de tijd (UTC), wie de wijziging maakte (\`local\` voor de machine zelf, anders het adres van de browser) en waar ze vandaan kwam (\`ws\`, het besturingskanaal); de oude waarde blijft leeg. Parameterwijzigingen, bankwissels en de instellingen van apparaten, streams, recorder en plug-ins worden niet vastgelegd. De dienst bewaart de lijst en ze is voor elke browser dezelfde; de velden erboven filteren op soort, gebruiker, begin van de soort en aantal regels.`,
    pt: `A lista de alterações mostra o que o serviço regista das alterações feitas a partir dos navegadores, a mais recente primeiro. Regista três tipos:

- uma predefinição aplicada (tipo \`preset\`, chave \`apply\`, valor novo: o nome da predefinição);
- um estágio recarregado a partir da predefinição ativa com «Voltar ao preset» (tipo \`stage\`, chave \`reload\`, valor novo: o identificador do estágio);
- uma nova ordem da cadeia (tipo \`chain\`, chave \`order\`, valor novo: a ordem).

Cada linha indica a hora (UTC), quem fez a alteração (\`local\` para a própria máquina, senão o endereço do navegador) e de onde veio (\`ws\`, o canal de controlo); o valor antigo fica vazio. As alterações de parâmetros, as mudanças de banco e as definições de dispositivos, streams, gravador e plug-ins não são registadas. A lista é guardada pelo serviço e é a mesma para todos os navegadores; os campos acima filtram-na por tipo, utilizador, início do tipo e número de linhas.`,
  },
};
