// The stages: how a stage panel works; one section per stage follows, made from the parameter table.
export default {
  id: 'stages',
  order: 300,
  parent: null,
  panel: null,
  stages: '*',
  title: { de: 'Die Stufen', en: 'The stages', es: 'Las etapas', fr: 'Les étages', it: 'Gli stadi', nl: 'De trappen', pt: 'Os estágios' },
  body: {
    de: `Jede Stufe hat einen eigenen Bereich. Der Schalter \`enabled\` schaltet sie ein oder aus; jede Änderung wirkt sofort, wird allen anderen geöffneten Seiten gemeldet und in der aktiven Bank gespeichert (siehe [Bänke](#banks)). Werte außerhalb des Bereichs setzt der Dienst auf die nächste Grenze. Ein Bereich, der von der Abtastrate abhängt, ist als Anteil der Abtastrate angegeben.

Die folgenden Abschnitte nennen für jede Stufe ihren Zweck und jeden Parameter mit Einheit, Bereich und Vorgabe. Bei Auswahlparametern steht jede Zahl für die genannte Bedeutung. Stufen mit Bändern haben Solo-Tasten: Ein Solo legt nur dieses Band auf den Ausgang, auch auf Sendung, und jede geöffnete Seite zeigt das an, bis es aufgehoben ist.`,
    en: `Every stage has a panel of its own. The \`enabled\` switch turns it on or off; every change takes effect at once, is reported to every other open page and is stored in the active bank (see [Banks](#banks)). Values outside the range are set to the nearest limit by the service. A range that depends on the sample rate is given as a share of the sample rate.

The following sections give each stage's purpose and every parameter with unit, range and default. For choice parameters each number stands for the meaning listed. Stages with bands have solo buttons: a solo puts only that band on the output, on air too, and every open page announces it until it is lifted.`,
    es: `Cada etapa tiene su propio panel. El interruptor \`enabled\` la activa o desactiva; cada cambio actúa al instante, se comunica a todas las demás páginas abiertas y se guarda en el banco activo (véase [Bancos](#banks)). El servicio lleva los valores fuera de rango al límite más cercano. Un rango que depende de la frecuencia de muestreo se indica como fracción de esta.

Las secciones siguientes dan el propósito de cada etapa y cada parámetro con unidad, rango y valor por defecto. En los parámetros de selección cada número corresponde al significado indicado. Las etapas con bandas tienen botones de solo: un solo deja en la salida solo esa banda, también en antena, y todas las páginas abiertas lo anuncian hasta que se quita.`,
    fr: `Chaque étage a son propre panneau. L’interrupteur \`enabled\` l’active ou le désactive ; chaque modification agit aussitôt, est signalée à toutes les autres pages ouvertes et enregistrée dans la banque active (voir [Banques](#banks)). Le service ramène une valeur hors plage à la limite la plus proche. Une plage qui dépend de la fréquence d’échantillonnage est donnée comme fraction de celle-ci.

Les sections suivantes donnent le rôle de chaque étage et chaque paramètre avec unité, plage et valeur par défaut. Pour les paramètres à choix, chaque nombre correspond à la signification indiquée. Les étages à bandes ont des boutons solo : un solo ne laisse que cette bande en sortie, à l’antenne aussi, et chaque page ouverte l’annonce jusqu’à ce qu’il soit levé.`,
    it: `Ogni stadio ha un proprio pannello. L’interruttore \`enabled\` lo attiva o lo spegne; ogni modifica agisce subito, viene comunicata a tutte le altre pagine aperte e salvata nel banco attivo (vedi [Banchi](#banks)). Il servizio porta i valori fuori intervallo al limite più vicino. Un intervallo che dipende dalla frequenza di campionamento è indicato come frazione di essa.

Le sezioni seguenti indicano lo scopo di ogni stadio e ogni parametro con unità, intervallo e valore predefinito. Nei parametri a scelta ogni numero corrisponde al significato indicato. Gli stadi a bande hanno pulsanti solo: un solo lascia in uscita solo quella banda, anche in onda, e ogni pagina aperta lo segnala finché non viene tolto.`,
    nl: `Elke trap heeft een eigen paneel. De schakelaar \`enabled\` zet hem aan of uit; elke wijziging werkt meteen, wordt aan alle andere open pagina's gemeld en in de actieve bank opgeslagen (zie [Banken](#banks)). Waarden buiten het bereik zet de dienst op de dichtstbijzijnde grens. Een bereik dat van de samplefrequentie afhangt, staat als deel van de samplefrequentie vermeld.

De volgende onderdelen geven per trap het doel en elke parameter met eenheid, bereik en standaardwaarde. Bij keuzeparameters staat elk getal voor de vermelde betekenis. Trappen met banden hebben soloknoppen: een solo zet alleen die band op de uitgang, ook op de zender, en elke open pagina meldt dit tot de solo is opgeheven.`,
    pt: `Cada estágio tem o seu próprio painel. O interruptor \`enabled\` liga-o ou desliga-o; cada alteração atua de imediato, é comunicada a todas as outras páginas abertas e guardada no banco ativo (ver [Bancos](#banks)). O serviço leva valores fora do intervalo ao limite mais próximo. Um intervalo que depende da frequência de amostragem é indicado como fração desta.

As secções seguintes indicam o propósito de cada estágio e cada parâmetro com unidade, intervalo e predefinição. Nos parâmetros de escolha, cada número corresponde ao significado indicado. Os estágios com bandas têm botões solo: um solo deixa na saída apenas essa banda, também no ar, e todas as páginas abertas o anunciam até ser retirado.`,
  },
};
