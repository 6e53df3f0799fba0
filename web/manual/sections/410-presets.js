// Factory and user presets: apply, save, delete, export and import. The factory descriptions are the
// catalogue's, translated here; the service itself sends them in German.
export default {
  id: 'presets',
  order: 410,
  parent: null,
  panel: 'presets',
  title: { de: 'Presets', en: 'Presets', es: 'Presets', fr: 'Presets', it: 'Preset', nl: 'Presets', pt: 'Presets' },
  body: {
    de: `Ein Preset ist ein benannter Satz aller Stufenparameter samt Kettenreihenfolge. Beim Anwenden werden die Stufen auf die Vorgaben zurückgesetzt und mit dem Preset überlagert; die Reihenfolge kommt aus dem Preset (oder ist die Standardreihenfolge). Die aktive Bank übernimmt das Preset und gilt als nicht verändert.

Die sieben Werks-Presets:
- **Broadcast Music** (\`music\`): Der Broadcast-Sound: definierte Multiband-Kompression, Glue-Kompression, AGC-Programmebener vor dem Multiband auf −16 LUFS.
- **Classic** (\`classic\`): Große Dynamik bleibt: sanfte Pegelführung auf −20 LUFS, kein Multiband, kein Clipper, kein Exciter.
- **Powerful** (\`powerful\`): Maximal warm, satt und druckvoll: mehr Bass und Wärme als die Quelle, die Höhen wie im Original. Sub-Harmonik (TrueBass), Bass-Resonator und Röhrenwärme (BassMax), Oberton-Drive (BassDrive), 9-Band-Multiband, M/S-Kompression und Glue hinter der R128-Regelung auf −15 LUFS.
- **Signature** (\`signature\`, Vorgabe beim Start): Lebendig und bassstark: mehr Bass und mehr Punch als die Quelle, die Höhen wie im Original. R128-Leveler vorn auf −15 LUFS, Natural Vantorel mit Schwerpunkt auf Kick und Bass, Multiband nur als Spitzenschutz.
- **Speech** (\`speech\`): Wortprogramm: Gate gegen Studiogeräusche, De-Esser, sauber gelevelte Pegelführung auf −18 LUFS. Kein Exciter, keine Verbreiterung.
- **Stream** (\`loud\`): Dichte Kette auf −14 LUFS für die Plattform-Normalisierung. Mehr Reserve unter Vollaussteuerung, weil verlustbehaftete Encoder eigene Überschwinger erzeugen.
- **Transparent** (\`transparent\`): Nur Schutz: Subsonic-Filter und True-Peak-Limiter. Die Dynamik bleibt, wie sie ankommt – der Vergleichspunkt für alle anderen Presets.

**Speichern** legt den aktuellen Zustand unter einem Namen als eigenes Preset ab (ein vorhandener Name wird ersetzt). Abgelehnt werden ein leerer Name und die Namen der Werks-Presets samt ihrer Aliasnamen (etwa \`broadcast\` oder \`vantorel+\`). **Löschen** entfernt ein eigenes Preset; Werks-Presets lassen sich nicht löschen.

Ein Name darf höchstens 200 Zeichen lang sein; ein längerer wird mit dieser Grenze abgelehnt, statt stillschweigend gekürzt zu werden.

**Exportieren** lädt alle eigenen Presets als Datei "vantorel.json" herunter. **Importieren** liest eine solche Datei (oder ein Objekt aus Name und Preset) ein: Neue Namen werden angelegt, vorhandene ersetzt, Werks-Namen übersprungen; die Antwort nennt, wie viele hinzugefügt, ersetzt und übersprungen wurden.`,
    en: `A preset is a named set of every stage's parameters with the chain order. Applying one resets the stages to their defaults and lays the preset over them; the order comes from the preset (or is the default order). The active bank takes on the preset and counts as not modified.

The seven factory presets:
- **Broadcast Music** (\`music\`): The broadcast sound: defined multiband compression, glue compression, programme AGC ahead of the multiband at −16 LUFS.
- **Classic** (\`classic\`): Wide dynamics stay: gentle level control at −20 LUFS, no multiband, no clipper, no exciter.
- **Powerful** (\`powerful\`): As warm, full and punchy as it gets: more bass and warmth than the source, the highs as in the original. Sub-harmonics (TrueBass), bass resonator and valve warmth (BassMax), harmonic drive (BassDrive), 9-band multiband, M/S compression and glue behind the R128 levelling at −15 LUFS.
- **Signature** (\`signature\`, the start-up default): Lively and bass-strong: more bass and more punch than the source, the highs as in the original. R128 leveller up front at −15 LUFS, Natural Vantorel focused on kick and bass, multiband only as peak protection.
- **Speech** (\`speech\`): Spoken word: gate against studio noise, de-esser, cleanly levelled control at −18 LUFS. No exciter, no widening.
- **Stream** (\`loud\`): Dense chain at −14 LUFS for platform normalisation. More headroom below full scale, because lossy encoders create overshoots of their own.
- **Transparent** (\`transparent\`): Protection only: subsonic filter and true-peak limiter. The dynamics stay as they arrive – the reference point for all other presets.

**Save** stores the current state under a name as a preset of your own (an existing name is replaced). An empty name and the names of the factory presets with their aliases (such as \`broadcast\` or \`vantorel+\`) are refused. **Delete** removes a preset of your own; factory presets cannot be deleted.

A name may be at most 200 characters long; a longer one is refused with that limit rather than cut without a word.

**Export** downloads every preset of your own as the file "vantorel.json". **Import** reads such a file (or an object of names and presets): new names are added, existing ones replaced, factory names skipped; the answer says how many were added, replaced and skipped.`,
    es: `Un preset es un conjunto con nombre de los parámetros de todas las etapas junto con el orden de la cadena. Al aplicarlo, las etapas vuelven a sus valores por defecto y el preset se superpone; el orden viene del preset (o es el orden por defecto). El banco activo adopta el preset y cuenta como no modificado.

Los siete presets de fábrica:
- **Broadcast Music** (\`music\`): El sonido de emisión: compresión multibanda definida, compresión glue, AGC de programa antes del multibanda a −16 LUFS.
- **Classic** (\`classic\`): Se conserva una gran dinámica: control de nivel suave a −20 LUFS, sin multibanda, sin clipper, sin excitador.
- **Powerful** (\`powerful\`): Lo más cálido, lleno y contundente posible: más graves y calidez que la fuente, los agudos como en el original. Subarmónicos (TrueBass), resonador de graves y calidez de válvulas (BassMax), saturación de armónicos (BassDrive), multibanda de 9 bandas, compresión M/S y glue tras la regulación R128 a −15 LUFS.
- **Signature** (\`signature\`, por defecto al arrancar): Vivo y con graves potentes: más graves y más pegada que la fuente, los agudos como en el original. Nivelador R128 delante a −15 LUFS, Natural Vantorel centrado en bombo y bajo, multibanda solo como protección de picos.
- **Speech** (\`speech\`): Programa hablado: puerta contra ruidos de estudio, de-esser, control de nivel limpio a −18 LUFS. Sin excitador, sin ensanchamiento.
- **Stream** (\`loud\`): Cadena densa a −14 LUFS para la normalización de las plataformas. Más margen bajo la escala completa, porque los codificadores con pérdida generan sus propios sobrepicos.
- **Transparent** (\`transparent\`): Solo protección: filtro subsónico y limitador de pico real. La dinámica queda tal como llega: el punto de referencia para todos los demás presets.

**Guardar** almacena el estado actual con un nombre como preset propio (un nombre existente se sustituye). Se rechazan un nombre vacío y los nombres de los presets de fábrica con sus alias (como \`broadcast\` o \`vantorel+\`). **Borrar** elimina un preset propio; los presets de fábrica no se pueden borrar.

Un nombre puede tener como máximo 200 caracteres; uno más largo se rechaza indicando ese límite en lugar de recortarse sin aviso.

**Exportar** descarga todos los presets propios como el archivo "vantorel.json". **Importar** lee un archivo así (o un objeto de nombres y presets): los nombres nuevos se añaden, los existentes se sustituyen y los de fábrica se omiten; la respuesta indica cuántos se añadieron, sustituyeron y omitieron.`,
    fr: `Un preset est un ensemble nommé des paramètres de tous les étages avec l’ordre de la chaîne. L’appliquer remet les étages à leurs valeurs par défaut et y superpose le preset ; l’ordre vient du preset (ou est l’ordre par défaut). La banque active reprend le preset et compte comme non modifiée.

Les sept presets d’usine :
- **Broadcast Music** (\`music\`) : Le son de diffusion : compression multibande définie, compression glue, AGC de programme avant le multibande à −16 LUFS.
- **Classic** (\`classic\`) : Une grande dynamique est préservée : conduite de niveau douce à −20 LUFS, pas de multibande, pas de clipper, pas d’exciteur.
- **Powerful** (\`powerful\`) : Aussi chaud, plein et percutant que possible : plus de basses et de chaleur que la source, les aigus comme dans l’original. Sous-harmoniques (TrueBass), résonateur de basses et chaleur à lampes (BassMax), saturation harmonique (BassDrive), multibande à 9 bandes, compression M/S et glue derrière la régulation R128 à −15 LUFS.
- **Signature** (\`signature\`, par défaut au démarrage) : Vivant et riche en basses : plus de basses et plus de punch que la source, les aigus comme dans l’original. Niveleur R128 en tête à −15 LUFS, Natural Vantorel axé sur la grosse caisse et la basse, multibande seulement comme protection des crêtes.
- **Speech** (\`speech\`) : Programme parlé : porte contre les bruits de studio, de-esser, conduite de niveau proprement nivelée à −18 LUFS. Pas d’exciteur, pas d’élargissement.
- **Stream** (\`loud\`) : Chaîne dense à −14 LUFS pour la normalisation des plateformes. Plus de marge sous la pleine échelle, car les encodeurs avec perte créent leurs propres dépassements.
- **Transparent** (\`transparent\`) : Protection seule : filtre subsonique et limiteur de crête vraie. La dynamique reste telle qu’elle arrive – le point de comparaison pour tous les autres presets.

**Enregistrer** range l’état actuel sous un nom comme preset personnel (un nom existant est remplacé). Un nom vide et les noms des presets d’usine avec leurs alias (comme \`broadcast\` ou \`vantorel+\`) sont refusés. **Supprimer** efface un preset personnel ; les presets d’usine ne peuvent pas être supprimés.

Un nom compte au plus 200 caractères ; un nom plus long est refusé avec cette limite au lieu d’être coupé sans un mot.

**Exporter** télécharge tous les presets personnels dans le fichier "vantorel.json". **Importer** lit un tel fichier (ou un objet de noms et de presets) : les nouveaux noms sont ajoutés, les noms existants remplacés, les noms d’usine ignorés ; la réponse indique combien ont été ajoutés, remplacés et ignorés.`,
    it: `Un preset è un insieme con nome dei parametri di tutti gli stadi insieme all’ordine della catena. Applicarlo riporta gli stadi ai valori predefiniti e vi sovrappone il preset; l’ordine viene dal preset (o è quello predefinito). Il banco attivo assume il preset e conta come non modificato.

I sette preset di fabbrica:
- **Broadcast Music** (\`music\`): Il suono da broadcast: compressione multibanda definita, compressione glue, AGC di programma prima del multibanda a −16 LUFS.
- **Classic** (\`classic\`): Resta una grande dinamica: gestione del livello morbida a −20 LUFS, niente multibanda, niente clipper, niente exciter.
- **Powerful** (\`powerful\`): Il più caldo, pieno e incisivo possibile: più bassi e calore della sorgente, gli acuti come nell’originale. Subarmoniche (TrueBass), risonatore dei bassi e calore valvolare (BassMax), drive armonico (BassDrive), multibanda a 9 bande, compressione M/S e glue dopo la regolazione R128 a −15 LUFS.
- **Signature** (\`signature\`, predefinito all’avvio): Vivace e ricco di bassi: più bassi e più punch della sorgente, gli acuti come nell’originale. Livellatore R128 in testa a −15 LUFS, Natural Vantorel con accento su cassa e basso, multibanda solo come protezione dei picchi.
- **Speech** (\`speech\`): Programma parlato: gate contro i rumori di studio, de-esser, gestione del livello ben livellata a −18 LUFS. Niente exciter, niente allargamento.
- **Stream** (\`loud\`): Catena densa a −14 LUFS per la normalizzazione delle piattaforme. Più margine sotto il fondo scala, perché gli encoder con perdita creano sovraelongazioni proprie.
- **Transparent** (\`transparent\`): Solo protezione: filtro subsonico e limitatore true peak. La dinamica resta come arriva: il punto di confronto per tutti gli altri preset.

**Salva** memorizza lo stato attuale con un nome come preset proprio (un nome esistente viene sostituito). Vengono rifiutati un nome vuoto e i nomi dei preset di fabbrica con i loro alias (come \`broadcast\` o \`vantorel+\`). **Elimina** rimuove un preset proprio; i preset di fabbrica non si possono eliminare.

Un nome può avere al massimo 200 caratteri; uno più lungo viene rifiutato indicando questo limite invece di essere tagliato senza avviso.

**Esporta** scarica tutti i preset propri come file "vantorel.json". **Importa** legge un file del genere (o un oggetto di nomi e preset): i nomi nuovi vengono aggiunti, quelli esistenti sostituiti, i nomi di fabbrica saltati; la risposta dice quanti sono stati aggiunti, sostituiti e saltati.`,
    nl: `Een preset is een benoemde set van de parameters van alle trappen, samen met de ketenvolgorde. Toepassen zet de trappen terug op hun standaardwaarden en legt het preset eroverheen; de volgorde komt uit het preset (of is de standaardvolgorde). De actieve bank neemt het preset over en geldt als niet gewijzigd.

De zeven fabriekspresets:
- **Broadcast Music** (\`music\`): Het omroepgeluid: afgemeten multibandcompressie, gluecompressie, programma-AGC vóór de multiband op −16 LUFS.
- **Classic** (\`classic\`): Grote dynamiek blijft: zachte niveauregeling op −20 LUFS, geen multiband, geen clipper, geen exciter.
- **Powerful** (\`powerful\`): Zo warm, vol en krachtig als het kan: meer bas en warmte dan de bron, het hoog zoals in het origineel. Subharmonischen (TrueBass), basresonator en buizenwarmte (BassMax), boventoondrive (BassDrive), negenbands-multiband, M/S-compressie en glue achter de R128-regeling op −15 LUFS.
- **Signature** (\`signature\`, standaard bij het starten): Levendig en basrijk: meer bas en meer punch dan de bron, het hoog zoals in het origineel. R128-niveauregelaar vooraan op −15 LUFS, Natural Vantorel met nadruk op kick en bas, multiband alleen als piekbeveiliging.
- **Speech** (\`speech\`): Gesproken programma: gate tegen studiogeluiden, de-esser, netjes geregelde niveaubewaking op −18 LUFS. Geen exciter, geen verbreding.
- **Stream** (\`loud\`): Dichte keten op −14 LUFS voor de normalisatie van platforms. Meer ruimte onder volle uitsturing, omdat verliesgevende encoders eigen overshoots maken.
- **Transparent** (\`transparent\`): Alleen bescherming: subsonisch filter en true-peak-limiter. De dynamiek blijft zoals ze binnenkomt – het vergelijkingspunt voor alle andere presets.

**Opslaan** bewaart de huidige stand onder een naam als eigen preset (een bestaande naam wordt vervangen). Een lege naam en de namen van de fabriekspresets met hun aliassen (zoals \`broadcast\` of \`vantorel+\`) worden geweigerd. **Verwijderen** wist een eigen preset; fabriekspresets kunnen niet worden verwijderd.

Een naam mag hoogstens 200 tekens lang zijn; een langere wordt met die grens geweigerd in plaats van zonder een woord te worden ingekort.

**Exporteren** downloadt alle eigen presets als het bestand "vantorel.json". **Importeren** leest zo'n bestand (of een object van namen en presets) in: nieuwe namen worden toegevoegd, bestaande vervangen, fabrieksnamen overgeslagen; het antwoord meldt hoeveel er zijn toegevoegd, vervangen en overgeslagen.`,
    pt: `Um preset é um conjunto com nome dos parâmetros de todos os estágios com a ordem da cadeia. Aplicá-lo repõe os estágios nas predefinições e sobrepõe-lhes o preset; a ordem vem do preset (ou é a ordem predefinida). O banco ativo assume o preset e conta como não modificado.

Os sete presets de fábrica:
- **Broadcast Music** (\`music\`): O som de emissão: compressão multibanda definida, compressão glue, AGC de programa antes do multibanda a −16 LUFS.
- **Classic** (\`classic\`): Mantém-se uma grande dinâmica: controlo de nível suave a −20 LUFS, sem multibanda, sem clipper, sem excitador.
- **Powerful** (\`powerful\`): O mais quente, cheio e enérgico possível: mais graves e calor do que a fonte, os agudos como no original. Sub-harmónicos (TrueBass), ressonador de graves e calor de válvulas (BassMax), drive de harmónicos (BassDrive), multibanda de 9 bandas, compressão M/S e glue depois da regulação R128 a −15 LUFS.
- **Signature** (\`signature\`, predefinição no arranque): Vivo e com graves fortes: mais graves e mais punch do que a fonte, os agudos como no original. Nivelador R128 à frente a −15 LUFS, Natural Vantorel centrado no bombo e no baixo, multibanda apenas como proteção de picos.
- **Speech** (\`speech\`): Programa falado: gate contra ruídos de estúdio, de-esser, controlo de nível bem nivelado a −18 LUFS. Sem excitador, sem alargamento.
- **Stream** (\`loud\`): Cadeia densa a −14 LUFS para a normalização das plataformas. Mais margem abaixo da escala completa, porque os codificadores com perdas criam os seus próprios excessos.
- **Transparent** (\`transparent\`): Só proteção: filtro subsónico e limitador de pico real. A dinâmica fica como chega – o ponto de comparação para todos os outros presets.

**Guardar** guarda o estado atual com um nome como preset próprio (um nome existente é substituído). São recusados um nome vazio e os nomes dos presets de fábrica com os seus pseudónimos (como \`broadcast\` ou \`vantorel+\`). **Apagar** remove um preset próprio; os presets de fábrica não podem ser apagados.

Um nome pode ter no máximo 200 caracteres; um mais longo é recusado com esse limite em vez de ser cortado sem aviso.

**Exportar** descarrega todos os presets próprios como o ficheiro "vantorel.json". **Importar** lê um ficheiro assim (ou um objeto de nomes e presets): os nomes novos são acrescentados, os existentes substituídos e os de fábrica ignorados; a resposta indica quantos foram acrescentados, substituídos e ignorados.`,
  },
};
