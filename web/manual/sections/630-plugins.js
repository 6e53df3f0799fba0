// User manual: the plug-in slots.
export default {
  id: 'plugins',
  order: 630,
  parent: null,
  panel: 'plugins',
  title: {
    de: 'Plug-ins', en: 'Plug-ins', es: 'Plug-ins', fr: 'Plug-ins', it: 'Plug-in', nl: 'Plug-ins', pt: 'Plug-ins',
  },
  body: {
    en: `Vantorel hosts VST 2.4 plug-ins in eight slots of the processing chain. The chain order page places each slot among the stages under its name \`vst1\` to \`vst8\`.

**Plug-ins found** lists what the last scan found, with name, format, vendor and path; "Scanning…" shows while a scan runs. **Scan folders** are the folders searched: add one with **Add folder…** (a scan follows), remove one with **Remove**, and search again with **Scan again**.

The **Loadable** column marks, with the reason, what this machine cannot load, as far as the scan tells from the files without loading them: a VST3 plug-in with no VST2 entry point and no VST2 version of the same name in the VST2 folders, a bundle without a library for 64-bit Linux, a file that is no shared library (a text file, a program) or is built for another processor or for 32 bits, a library without a VST2 entry point, or a file that cannot be read. Marked plug-ins stay in the list but cannot be chosen for a slot.

Each slot:
- **Load** puts the plug-in chosen in the list into the slot; **Unload** empties it.
- **Bypass** lets the audio pass the plug-in unchanged; **Wet/dry** mixes the plug-in's output with the unprocessed signal, from 0 (dry) to 100 %.
- **Program number** chooses one of the plug-in's programs by its number, from 0 to one less than the count the label shows; a number outside that, or one for a plug-in without programs, is refused beside the field.
- Every parameter has a slider from 0 to 1 with the plug-in's own value text; on/off parameters show as a switch. The latency in samples is shown beside the path.

Loading, unloading, bypass, wet/dry and programs show on every open page at once. Parameter moves are not announced: other pages show them the next time the page is opened or its browser tab comes back to the front. Everything is stored and comes back after a restart.`,
    de: `Vantorel nimmt VST-2.4-Plug-ins in acht Plätzen der Verarbeitungskette auf. Die Seite zur Kettenreihenfolge ordnet jeden Platz unter seinem Namen \`vst1\` bis \`vst8\` zwischen den Stufen ein.

**Gefundene Plug-ins** listet, was die letzte Suche gefunden hat, mit Name, Format, Hersteller und Pfad; während einer Suche steht dort „Suche läuft …“. **Suchordner** sind die durchsuchten Ordner: einen mit **Ordner hinzufügen …** ergänzen (eine Suche folgt), einen mit **Entfernen** streichen und mit **Neu suchen** erneut suchen.

Die Spalte **Ladbar** kennzeichnet mit dem Grund, was dieser Rechner nicht laden kann, soweit die Suche es den Dateien ansieht, ohne sie zu laden: ein VST3-Plug-in ohne VST2-Einstiegspunkt und ohne gleichnamige VST2-Fassung in den VST2-Ordnern, ein Bundle ohne Bibliothek für 64-Bit-Linux, eine Datei, die keine Programmbibliothek ist (eine Textdatei, ein Programm) oder für einen anderen Prozessor oder 32 Bit gebaut ist, eine Bibliothek ohne VST2-Einstiegspunkt oder eine Datei, die nicht gelesen werden kann. Gekennzeichnete Plug-ins bleiben in der Liste, lassen sich aber für keinen Platz wählen.

Jeder Platz:
- **Laden** setzt das in der Liste gewählte Plug-in in den Platz; **Entladen** leert ihn.
- **Umgehen (Bypass)** lässt das Audio unverändert am Plug-in vorbei; **Effektanteil** mischt die Ausgabe des Plug-ins mit dem unbearbeiteten Signal, von 0 (trocken) bis 100 %.
- **Programmnummer** wählt eines der Programme des Plug-ins über seine Nummer, von 0 bis eins weniger als die Anzahl, die die Beschriftung nennt; eine Nummer außerhalb davon oder eine für ein Plug-in ohne Programme wird neben dem Feld abgelehnt.
- Jeder Parameter hat einen Regler von 0 bis 1 mit dem Wertetext des Plug-ins; Ein/Aus-Parameter erscheinen als Schalter. Die Latenz in Samples steht neben dem Pfad.

Laden, Entladen, Bypass, Effektanteil und Programme zeigen sich sofort auf jeder offenen Seite. Parameteränderungen werden nicht gemeldet: andere Seiten zeigen sie, wenn die Seite das nächste Mal geöffnet wird oder ihr Browser-Tab wieder nach vorn kommt. Alles wird gespeichert und ist nach einem Neustart wieder da.`,
    es: `Vantorel aloja plug-ins VST 2.4 en ocho ranuras de la cadena de procesado. La página del orden de la cadena coloca cada ranura entre las etapas con su nombre, de \`vst1\` a \`vst8\`.

**Plug-ins encontrados** lista lo que halló la última búsqueda, con nombre, formato, fabricante y ruta; mientras dura una búsqueda se muestra «Buscando…». **Carpetas de búsqueda** son las carpetas exploradas: añada una con **Añadir carpeta…** (sigue una búsqueda), quite una con **Quitar** y busque de nuevo con **Buscar de nuevo**.

La columna **Cargable** marca, con el motivo, lo que esta máquina no puede cargar, en la medida en que la búsqueda lo ve en los archivos sin cargarlos: un plug-in VST3 sin punto de entrada VST2 y sin versión VST2 del mismo nombre en las carpetas VST2, un paquete sin biblioteca para Linux de 64 bits, un archivo que no es una biblioteca compartida (un archivo de texto, un programa) o está compilado para otro procesador o para 32 bits, una biblioteca sin punto de entrada VST2, o un archivo que no se puede leer. Los plug-ins marcados siguen en la lista, pero no se pueden elegir para ninguna ranura.

Cada ranura:
- **Cargar** pone en la ranura el plug-in elegido en la lista; **Descargar** la vacía.
- **Puentear (bypass)** deja pasar el audio sin cambios; **Mezcla efecto** mezcla la salida del plug-in con la señal sin procesar, de 0 (seco) a 100 %.
- **Número de programa** elige uno de los programas del plug-in por su número, de 0 a uno menos que la cantidad que indica la etiqueta; un número fuera de eso, o uno para un plug-in sin programas, se rechaza junto al campo.
- Cada parámetro tiene un deslizador de 0 a 1 con el texto de valor del propio plug-in; los parámetros de encendido/apagado se muestran como interruptor. La latencia en muestras aparece junto a la ruta.

Cargar, descargar, bypass, mezcla y programas se ven al instante en cada página abierta. Los cambios de parámetros no se anuncian: otras páginas los muestran la próxima vez que se abre la página o que su pestaña vuelve al frente. Todo se guarda y vuelve tras un reinicio.`,
    fr: `Vantorel accueille des plug-ins VST 2.4 dans huit emplacements de la chaîne de traitement. La page de l’ordre de la chaîne place chaque emplacement parmi les étages sous son nom, de \`vst1\` à \`vst8\`.

**Plug-ins trouvés** liste ce qu’a trouvé la dernière recherche, avec nom, format, éditeur et chemin ; pendant une recherche s’affiche « Recherche en cours… ». Les **dossiers de recherche** sont les dossiers parcourus : ajoutez-en un avec **Ajouter un dossier…** (une recherche suit), retirez-en un avec **Retirer**, et relancez avec **Rechercher à nouveau**.

La colonne **Chargeable** signale, avec la raison, ce que cette machine ne peut pas charger, pour autant que la recherche le voie dans les fichiers sans les charger : un plug-in VST3 sans point d’entrée VST2 et sans version VST2 du même nom dans les dossiers VST2, un paquet sans bibliothèque pour Linux 64 bits, un fichier qui n’est pas une bibliothèque partagée (un fichier texte, un programme) ou qui est compilé pour un autre processeur ou pour 32 bits, une bibliothèque sans point d’entrée VST2, ou un fichier illisible. Les plug-ins signalés restent dans la liste mais ne peuvent être choisis pour aucun emplacement.

Chaque emplacement :
- **Charger** place dans l’emplacement le plug-in choisi dans la liste ; **Décharger** le vide.
- **Contourner (bypass)** laisse passer l’audio sans changement ; **Part d’effet** mélange la sortie du plug-in au signal non traité, de 0 (sec) à 100 %.
- **Numéro de programme** choisit l’un des programmes du plug-in par son numéro, de 0 à un de moins que le nombre qu’indique l’étiquette ; un numéro hors de cette plage, ou pour un plug-in sans programmes, est refusé à côté du champ.
- Chaque paramètre a un curseur de 0 à 1 avec le texte de valeur du plug-in ; les paramètres marche/arrêt apparaissent comme interrupteur. La latence en échantillons figure à côté du chemin.

Chargement, déchargement, bypass, part d’effet et programmes s’affichent aussitôt sur chaque page ouverte. Les mouvements de paramètres ne sont pas annoncés : les autres pages les montrent à la prochaine ouverture de la page ou quand leur onglet revient au premier plan. Tout est enregistré et revient après un redémarrage.`,
    it: `Vantorel ospita plug-in VST 2.4 in otto slot della catena di elaborazione. La pagina dell’ordine della catena colloca ogni slot tra gli stadi con il suo nome, da \`vst1\` a \`vst8\`.

**Plug-in trovati** elenca ciò che ha trovato l’ultima ricerca, con nome, formato, produttore e percorso; durante una ricerca compare «Ricerca in corso…». Le **cartelle di ricerca** sono le cartelle esplorate: aggiungine una con **Aggiungi cartella…** (segue una ricerca), rimuovine una con **Rimuovi** e ripeti con **Cerca di nuovo**.

La colonna **Caricabile** segnala, con il motivo, ciò che questa macchina non può caricare, per quanto la ricerca lo veda dai file senza caricarli: un plug-in VST3 senza punto di ingresso VST2 e senza una versione VST2 con lo stesso nome nelle cartelle VST2, un pacchetto senza libreria per Linux a 64 bit, un file che non è una libreria condivisa (un file di testo, un programma) o è compilato per un altro processore o per 32 bit, una libreria senza punto di ingresso VST2, o un file che non può essere letto. I plug-in segnalati restano nell’elenco ma non possono essere scelti per alcuno slot.

Ogni slot:
- **Carica** mette nello slot il plug-in scelto nell’elenco; **Scarica** lo svuota.
- **Escludi (bypass)** lascia passare l’audio invariato; **Quota effetto** miscela l’uscita del plug-in con il segnale non elaborato, da 0 (asciutto) a 100 %.
- **Numero di programma** sceglie uno dei programmi del plug-in tramite il suo numero, da 0 a uno in meno del conteggio indicato dall’etichetta; un numero fuori da questo intervallo, o per un plug-in senza programmi, viene rifiutato accanto al campo.
- Ogni parametro ha un cursore da 0 a 1 con il testo del valore del plug-in; i parametri acceso/spento appaiono come interruttore. La latenza in campioni è indicata accanto al percorso.

Caricamento, scaricamento, bypass, quota effetto e programmi si vedono subito su ogni pagina aperta. Le modifiche dei parametri non vengono annunciate: le altre pagine le mostrano alla successiva apertura della pagina o quando la loro scheda torna in primo piano. Tutto viene salvato e ritorna dopo un riavvio.`,
    nl: `Vantorel biedt VST 2.4-plug-ins plaats in acht posities van de verwerkingsketen. De pagina van de ketenvolgorde zet elke plaats onder zijn naam \`vst1\` tot \`vst8\` tussen de trappen.

**Gevonden plug-ins** toont wat de laatste zoekactie vond, met naam, formaat, maker en pad; tijdens het zoeken staat er „Bezig met zoeken…”. **Zoekmappen** zijn de doorzochte mappen: voeg er een toe met **Map toevoegen…** (er volgt een zoekactie), verwijder er een met **Verwijderen** en zoek opnieuw met **Opnieuw zoeken**.

De kolom **Laadbaar** markeert, met de reden, wat deze machine niet kan laden, voor zover de zoekactie het aan de bestanden ziet zonder ze te laden: een VST3-plug-in zonder VST2-ingangspunt en zonder VST2-versie met dezelfde naam in de VST2-mappen, een bundel zonder bibliotheek voor 64-bits Linux, een bestand dat geen gedeelde bibliotheek is (een tekstbestand, een programma) of gebouwd is voor een andere processor of voor 32 bits, een bibliotheek zonder VST2-ingangspunt, of een bestand dat niet kan worden gelezen. Gemarkeerde plug-ins blijven in de lijst, maar kunnen voor geen enkele plaats worden gekozen.

Elke plaats:
- **Laden** zet de in de lijst gekozen plug-in in de plaats; **Ontladen** maakt hem leeg.
- **Overslaan (bypass)** laat de audio ongewijzigd langs de plug-in; **Effectaandeel** mengt de uitvoer van de plug-in met het onbewerkte signaal, van 0 (droog) tot 100 %.
- **Programmanummer** kiest een van de programma’s van de plug-in via zijn nummer, van 0 tot één minder dan het aantal dat het label noemt; een nummer daarbuiten, of een voor een plug-in zonder programma’s, wordt naast het veld geweigerd.
- Elke parameter heeft een schuif van 0 tot 1 met de waardetekst van de plug-in zelf; aan/uit-parameters verschijnen als schakelaar. De latentie in samples staat naast het pad.

Laden, ontladen, bypass, effectaandeel en programma’s zijn meteen op elke open pagina te zien. Parameterwijzigingen worden niet gemeld: andere pagina’s tonen ze wanneer de pagina opnieuw wordt geopend of hun browsertab weer naar voren komt. Alles wordt opgeslagen en is na een herstart terug.`,
    pt: `O Vantorel aloja plug-ins VST 2.4 em oito posições da cadeia de processamento. A página da ordem da cadeia coloca cada posição entre os estágios com o seu nome, de \`vst1\` a \`vst8\`.

**Plug-ins encontrados** lista o que a última procura encontrou, com nome, formato, fabricante e caminho; durante uma procura aparece «A procurar…». As **pastas de procura** são as pastas percorridas: adicione uma com **Adicionar pasta…** (segue-se uma procura), remova uma com **Remover** e procure outra vez com **Procurar de novo**.

A coluna **Carregável** assinala, com o motivo, o que esta máquina não consegue carregar, tanto quanto a procura o vê nos ficheiros sem os carregar: um plug-in VST3 sem ponto de entrada VST2 e sem versão VST2 com o mesmo nome nas pastas VST2, um pacote sem biblioteca para Linux de 64 bits, um ficheiro que não é uma biblioteca partilhada (um ficheiro de texto, um programa) ou foi compilado para outro processador ou para 32 bits, uma biblioteca sem ponto de entrada VST2, ou um ficheiro que não pode ser lido. Os plug-ins assinalados ficam na lista, mas não podem ser escolhidos para nenhuma posição.

Cada posição:
- **Carregar** coloca na posição o plug-in escolhido na lista; **Descarregar** esvazia-a.
- **Contornar (bypass)** deixa passar o áudio sem alterações; **Mistura de efeito** mistura a saída do plug-in com o sinal não processado, de 0 (seco) a 100 %.
- **Número de programa** escolhe um dos programas do plug-in pelo seu número, de 0 a um menos do que o número que a etiqueta indica; um número fora disso, ou um para um plug-in sem programas, é recusado junto ao campo.
- Cada parâmetro tem um cursor de 0 a 1 com o texto de valor do próprio plug-in; os parâmetros ligado/desligado aparecem como interruptor. A latência em amostras aparece junto ao caminho.

Carregar, descarregar, bypass, mistura e programas aparecem de imediato em cada página aberta. As alterações de parâmetros não são anunciadas: as outras páginas mostram-nas da próxima vez que a página é aberta ou que o seu separador volta à frente. Tudo é guardado e regressa após um reinício.`,
  },
};
