// Changing the order of the middle of the chain.
export default {
  id: 'chain',
  order: 400,
  parent: null,
  panel: 'chain',
  title: { de: 'Kettenreihenfolge', en: 'Chain order', es: 'Orden de la cadena', fr: 'Ordre de la chaîne', it: 'Ordine della catena', nl: 'Ketenvolgorde', pt: 'Ordem da cadeia' },
  body: {
    de: `Hier wird die Reihenfolge der verschiebbaren Mitte festgelegt, einschließlich der acht Plug-in-Plätze \`vst1\` bis \`vst8\`. Anfang (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) und Ende (\`softclip\`, \`brickwall\`) bleiben immer an ihrem Platz, und \`bassmono\` folgt immer direkt auf \`stereo\`.

Eine neue Reihenfolge gilt ab dem nächsten Audioblock ohne Überblendung, wird allen geöffneten Seiten gemeldet, in der aktiven Bank gespeichert und in der Änderungsliste vermerkt. Eine Stufe, die in der gesendeten Liste fehlt, hängt der Dienst in ihrer Standardposition hinten an; eine leere Liste stellt die Standardreihenfolge wieder her. Ein Preset bringt seine eigene Reihenfolge mit.`,
    en: `Here you set the order of the reorderable middle, the eight plug-in slots \`vst1\` to \`vst8\` included. The head (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) and the tail (\`softclip\`, \`brickwall\`) always stay in place, and \`bassmono\` always follows \`stereo\` directly.

A new order applies from the next audio block without a crossfade, is reported to every open page, stored in the active bank and noted in the audit list. A stage missing from the list sent is appended by the service in its default position; an empty list restores the default order. A preset brings its own order.`,
    es: `Aquí se fija el orden del centro reordenable, incluidas las ocho ranuras de plug-in \`vst1\` a \`vst8\`. El inicio (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) y el final (\`softclip\`, \`brickwall\`) se quedan siempre en su sitio, y \`bassmono\` sigue siempre directamente a \`stereo\`.

Un orden nuevo rige desde el siguiente bloque de audio sin fundido, se comunica a todas las páginas abiertas, se guarda en el banco activo y se anota en la lista de cambios. El servicio añade al final, en su posición por defecto, cualquier etapa que falte en la lista enviada; una lista vacía restablece el orden por defecto. Un preset trae su propio orden.`,
    fr: `Ici se règle l’ordre du milieu réordonnable, y compris les huit emplacements de plug-in \`vst1\` à \`vst8\`. La tête (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) et la queue (\`softclip\`, \`brickwall\`) restent toujours en place, et \`bassmono\` suit toujours directement \`stereo\`.

Un nouvel ordre s’applique dès le bloc audio suivant sans fondu, est signalé à toutes les pages ouvertes, enregistré dans la banque active et noté dans le journal des modifications. Un étage absent de la liste envoyée est ajouté par le service à sa position par défaut ; une liste vide rétablit l’ordre par défaut. Un preset apporte son propre ordre.`,
    it: `Qui si stabilisce l’ordine della parte centrale riordinabile, compresi gli otto posti per plug-in da \`vst1\` a \`vst8\`. La testa (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) e la coda (\`softclip\`, \`brickwall\`) restano sempre al loro posto, e \`bassmono\` segue sempre direttamente \`stereo\`.

Un nuovo ordine vale dal blocco audio successivo senza dissolvenza, viene comunicato a tutte le pagine aperte, salvato nel banco attivo e annotato nell’elenco delle modifiche. Uno stadio assente dall’elenco inviato viene aggiunto dal servizio nella sua posizione predefinita; un elenco vuoto ripristina l’ordine predefinito. Un preset porta con sé il proprio ordine.`,
    nl: `Hier stel je de volgorde van het verschuifbare midden in, inclusief de acht plug-inplaatsen \`vst1\` tot \`vst8\`. Het begin (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) en het einde (\`softclip\`, \`brickwall\`) blijven altijd op hun plaats, en \`bassmono\` volgt altijd direct op \`stereo\`.

Een nieuwe volgorde geldt vanaf het volgende audioblok zonder overgang, wordt aan alle open pagina's gemeld, in de actieve bank opgeslagen en in de wijzigingslijst vastgelegd. Een trap die in de verzonden lijst ontbreekt, voegt de dienst op zijn standaardpositie achteraan toe; een lege lijst herstelt de standaardvolgorde. Een preset brengt zijn eigen volgorde mee.`,
    pt: `Aqui define-se a ordem do meio reordenável, incluindo as oito posições de plug-in \`vst1\` a \`vst8\`. O início (\`subsonic\`, \`dehum\`, \`declip\`, \`dehiss\`) e o fim (\`softclip\`, \`brickwall\`) ficam sempre no seu lugar, e \`bassmono\` segue sempre diretamente \`stereo\`.

Uma nova ordem vale a partir do bloco de áudio seguinte sem transição, é comunicada a todas as páginas abertas, guardada no banco ativo e registada na lista de alterações. Um estágio que falte na lista enviada é acrescentado pelo serviço na sua posição predefinida; uma lista vazia repõe a ordem predefinida. Um preset traz a sua própria ordem.`,
  },
};
