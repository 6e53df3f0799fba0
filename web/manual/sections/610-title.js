// User manual: the title the outputs announce.
export default {
  id: 'title',
  order: 610,
  parent: null,
  panel: 'title',
  title: {
    de: 'Titel', en: 'Title', es: 'Título', fr: 'Titre', it: 'Titolo', nl: 'Titel', pt: 'Título',
  },
  body: {
    en: `The title is the now-playing line that every connected output announces to its server. The panel shows the current title with its display line, artist, album, where it came from and when it was taken; every open page sees a new title at once.

**Enter a title** sends title, artist, album and an optional display line. Without a display line it is made from artist and title, as in \`Artist - Title\`.

**Title sources** take titles automatically:
- **Watched file**: a text file that a playout system rewrites. It may hold one line, KEY=value lines, JSON or XML. The poll interval is stored as entered; the watcher keeps to 200 to 30000 ms. The folder chooser shows folders only: choose the folder, then type the file name after it.
- **UDP input**: datagrams to the given port, on the given local address (\`0.0.0.0\` means every interface).

Under each source a line says what it is doing: off, watching the file or listening on its address and port, or, in red, why it delivers no titles although it is switched on: the file does not exist (titles are read once it does), cannot be read, is no file or is larger than 64 KiB; the local address is a name rather than an IP address, belongs to no interface of this machine, or its port is taken by another program. The line follows the source while it runs: a watched file that disappears or becomes unreadable later shows at once.

**Save sources** sends only the settings changed in the form, with what they showed when the form was filled: the others stay as they are. When another page changed one of them meanwhile, nothing is saved and the page asks whether to save over it. Both numbers must be given: an empty port is refused beside its field. A UDP input whose port another program holds, or whose address is not up yet, tries again every 5 s by itself, which its line says; once the port is free it listens, and the line says so.`,
    de: `Der Titel ist die Zeile „läuft gerade“, die jeder verbundene Ausgang seinem Server meldet. Die Seite zeigt den aktuellen Titel mit Anzeigezeile, Interpret, Album, Herkunft und Zeitpunkt der Übernahme; jede offene Seite sieht einen neuen Titel sofort.

**Titel eingeben** sendet Titel, Interpret, Album und eine freiwillige Anzeigezeile. Ohne Anzeigezeile wird sie aus Interpret und Titel gebildet, etwa \`Interpret - Titel\`.

**Titelquellen** übernehmen Titel automatisch:
- **Überwachte Datei**: eine Textdatei, die ein Sendeablaufsystem neu schreibt. Sie darf eine Zeile, KEY=value-Zeilen, JSON oder XML enthalten. Das Abfrageintervall wird wie eingegeben gespeichert; die Überwachung hält sich an 200 bis 30000 ms. Die Ordnerauswahl zeigt nur Ordner: den Ordner wählen und den Dateinamen danach eintippen.
- **UDP-Empfang**: Datagramme an den angegebenen Port, auf der angegebenen lokalen Adresse (\`0.0.0.0\` heißt: jede Schnittstelle).

Unter jeder Quelle sagt eine Zeile, was sie tut: aus, Datei wird überwacht oder Empfang auf Adresse und Port, oder rot, warum sie trotz Einschaltung keine Titel liefert: Die Datei existiert nicht (Titel werden gelesen, sobald es sie gibt), kann nicht gelesen werden, ist keine Datei oder größer als 64 KiB; die lokale Adresse ist ein Name statt einer IP-Adresse, gehört zu keiner Schnittstelle dieses Rechners, oder ihr Port ist von einem anderen Programm belegt. Die Zeile folgt der Quelle im Betrieb: Eine überwachte Datei, die später verschwindet oder unlesbar wird, zeigt sich sofort.

**Quellen speichern** sendet nur die im Formular geänderten Einstellungen, mit dem, was sie beim Füllen des Formulars zeigten: die übrigen bleiben, wie sie sind. Hat eine andere Seite eine davon inzwischen geändert, wird nichts gespeichert, und die Seite fragt, ob darüber gespeichert werden soll. Beide Zahlen müssen angegeben sein: ein leerer Port wird neben seinem Feld abgelehnt. Ein UDP-Eingang, dessen Port ein anderes Programm belegt oder dessen Adresse noch nicht bereitsteht, versucht es alle 5 s von selbst erneut, was seine Zeile sagt; sobald der Port frei ist, empfängt er, und die Zeile sagt es.`,
    es: `El título es la línea «sonando ahora» que cada salida conectada anuncia a su servidor. El panel muestra el título actual con su línea mostrada, artista, álbum, de dónde vino y cuándo se tomó; cada página abierta ve un título nuevo al instante.

**Introducir un título** envía título, artista, álbum y una línea mostrada opcional. Sin línea mostrada, se forma con el artista y el título, como en \`Artista - Título\`.

**Fuentes de títulos** toman títulos automáticamente:
- **Archivo vigilado**: un archivo de texto que reescribe un sistema de emisión. Puede contener una línea, líneas KEY=value, JSON o XML. El intervalo de consulta se guarda tal cual; la vigilancia se limita a 200–30000 ms. El selector muestra solo carpetas: elija la carpeta y escriba después el nombre del archivo.
- **Entrada UDP**: datagramas al puerto indicado, en la dirección local indicada (\`0.0.0.0\` significa todas las interfaces).

Bajo cada fuente, una línea dice qué está haciendo: desactivada, vigilando el archivo o escuchando en su dirección y puerto, o, en rojo, por qué no entrega títulos aunque esté activada: el archivo no existe (los títulos se leerán en cuanto exista), no se puede leer, no es un archivo o supera los 64 KiB; la dirección local es un nombre en lugar de una dirección IP, no pertenece a ninguna interfaz de esta máquina o su puerto lo ocupa otro programa. La línea sigue a la fuente mientras funciona: un archivo vigilado que desaparece o deja de poder leerse se muestra al instante.

**Guardar fuentes** envía solo los ajustes cambiados en el formulario, con lo que mostraban al rellenarse: los demás quedan como están. Si otra página cambió uno de ellos mientras tanto, no se guarda nada y la página pregunta si guardar encima. Ambos números deben indicarse: un puerto vacío se rechaza junto a su campo. Una entrada UDP cuyo puerto ocupa otro programa, o cuya dirección aún no está disponible, lo vuelve a intentar sola cada 5 s, lo que indica su línea; en cuanto el puerto queda libre, escucha y la línea lo dice.`,
    fr: `Le titre est la ligne « en cours de diffusion » que chaque sortie connectée annonce à son serveur. Le panneau montre le titre actuel avec sa ligne affichée, l’artiste, l’album, sa provenance et l’heure de sa prise en compte ; chaque page ouverte voit aussitôt un nouveau titre.

**Saisir un titre** envoie titre, artiste, album et une ligne affichée facultative. Sans ligne affichée, elle est formée de l’artiste et du titre, comme \`Artiste - Titre\`.

**Sources de titres** prennent les titres automatiquement :
- **Fichier surveillé** : un fichier texte réécrit par un système de diffusion. Il peut contenir une ligne, des lignes KEY=value, du JSON ou du XML. L’intervalle de lecture est enregistré tel quel ; la surveillance s’en tient à 200–30000 ms. Le sélecteur ne montre que des dossiers : choisissez le dossier, puis tapez le nom du fichier à la suite.
- **Entrée UDP** : des datagrammes vers le port indiqué, sur l’adresse locale indiquée (\`0.0.0.0\` signifie toutes les interfaces).

Sous chaque source, une ligne dit ce qu’elle fait : désactivée, fichier surveillé ou à l’écoute sur son adresse et son port, ou, en rouge, pourquoi elle ne fournit aucun titre alors qu’elle est activée : le fichier n’existe pas (les titres seront lus dès qu’il existera), ne peut pas être lu, n’est pas un fichier ou dépasse 64 Kio ; l’adresse locale est un nom et non une adresse IP, n’appartient à aucune interface de cette machine, ou son port est pris par un autre programme. La ligne suit la source pendant qu’elle tourne : un fichier surveillé qui disparaît ou devient illisible plus tard s’affiche aussitôt.

**Enregistrer les sources** n’envoie que les réglages modifiés dans le formulaire, avec ce qu’ils montraient quand il a été rempli : les autres restent tels quels. Si une autre page a modifié l’un d’eux entre-temps, rien n’est enregistré et la page demande s’il faut enregistrer par-dessus. Les deux nombres doivent être donnés : un port vide est refusé à côté de son champ. Une entrée UDP dont le port est pris par un autre programme, ou dont l’adresse n’est pas encore disponible, réessaie d’elle-même toutes les 5 s, ce que dit sa ligne ; dès que le port est libre, elle écoute, et la ligne le dit.`,
    it: `Il titolo è la riga «in onda ora» che ogni uscita connessa annuncia al suo server. Il pannello mostra il titolo attuale con la riga visualizzata, artista, album, la provenienza e il momento in cui è stato preso; ogni pagina aperta vede subito un nuovo titolo.

**Inserisci un titolo** invia titolo, artista, album e una riga visualizzata facoltativa. Senza riga visualizzata, viene composta da artista e titolo, come in \`Artista - Titolo\`.

**Sorgenti dei titoli** prendono i titoli automaticamente:
- **File sorvegliato**: un file di testo riscritto da un sistema di messa in onda. Può contenere una riga, righe KEY=value, JSON o XML. L’intervallo di lettura viene salvato come inserito; la sorveglianza resta tra 200 e 30000 ms. Il selettore mostra solo cartelle: scegli la cartella, poi digita il nome del file dopo di essa.
- **Ingresso UDP**: datagrammi alla porta indicata, sull’indirizzo locale indicato (\`0.0.0.0\` significa tutte le interfacce).

Sotto ogni sorgente una riga dice che cosa sta facendo: disattivata, file sorvegliato o in ascolto su indirizzo e porta, oppure, in rosso, perché non fornisce titoli pur essendo attivata: il file non esiste (i titoli verranno letti non appena esisterà), non può essere letto, non è un file o supera i 64 KiB; l’indirizzo locale è un nome invece di un indirizzo IP, non appartiene ad alcuna interfaccia di questa macchina, oppure la sua porta è occupata da un altro programma. La riga segue la sorgente mentre funziona: un file sorvegliato che in seguito scompare o diventa illeggibile si vede subito.

**Salva sorgenti** invia solo le impostazioni cambiate nel modulo, con ciò che mostravano quando è stato compilato: le altre restano come sono. Se nel frattempo un’altra pagina ne ha cambiata una, non si salva nulla e la pagina chiede se salvare sopra. Entrambi i numeri vanno indicati: una porta vuota viene rifiutata accanto al suo campo. Un ingresso UDP la cui porta è occupata da un altro programma, o il cui indirizzo non è ancora disponibile, riprova da solo ogni 5 s, come dice la sua riga; appena la porta è libera ascolta, e la riga lo dice.`,
    nl: `De titel is de regel „nu te horen” die elke verbonden uitgang aan zijn server meldt. Het paneel toont de huidige titel met weergaveregel, artiest, album, de herkomst en het moment van overname; elke open pagina ziet een nieuwe titel meteen.

**Titel invoeren** verzendt titel, artiest, album en een optionele weergaveregel. Zonder weergaveregel wordt die uit artiest en titel gevormd, zoals \`Artiest - Titel\`.

**Titelbronnen** nemen titels automatisch over:
- **Bewaakt bestand**: een tekstbestand dat een uitzendsysteem herschrijft. Het mag één regel, KEY=value-regels, JSON of XML bevatten. Het leesinterval wordt opgeslagen zoals ingevoerd; de bewaking houdt zich aan 200 tot 30000 ms. De mapkiezer toont alleen mappen: kies de map en typ daarna de bestandsnaam.
- **UDP-invoer**: datagrammen naar de opgegeven poort, op het opgegeven lokale adres (\`0.0.0.0\` betekent elke interface).

Onder elke bron zegt een regel wat hij doet: uit, bestand wordt bewaakt of luistert op zijn adres en poort, of, in rood, waarom hij geen titels levert hoewel hij aan staat: het bestand bestaat niet (titels worden gelezen zodra het er is), kan niet worden gelezen, is geen bestand of is groter dan 64 KiB; het lokale adres is een naam in plaats van een IP-adres, hoort bij geen enkele interface van deze machine, of zijn poort is bezet door een ander programma. De regel volgt de bron terwijl hij draait: een bewaakt bestand dat later verdwijnt of onleesbaar wordt, is meteen te zien.

**Bronnen opslaan** verzendt alleen de in het formulier gewijzigde instellingen, met wat ze toonden toen het formulier werd gevuld: de andere blijven zoals ze zijn. Heeft een andere pagina er intussen een van gewijzigd, dan wordt niets opgeslagen en vraagt de pagina of er overheen moet worden opgeslagen. Beide getallen moeten zijn ingevuld: een lege poort wordt naast haar veld geweigerd. Een UDP-ingang waarvan een ander programma de poort bezet of waarvan het adres nog niet beschikbaar is, probeert het elke 5 s vanzelf opnieuw, wat zijn regel zegt; zodra de poort vrij is, luistert hij, en de regel zegt het.`,
    pt: `O título é a linha «a tocar agora» que cada saída ligada anuncia ao seu servidor. O painel mostra o título atual com a linha apresentada, artista, álbum, a origem e o momento em que foi aceite; cada página aberta vê um título novo de imediato.

**Introduzir um título** envia título, artista, álbum e uma linha apresentada opcional. Sem linha apresentada, é formada pelo artista e pelo título, como em \`Artista - Título\`.

**Fontes de títulos** recebem títulos automaticamente:
- **Ficheiro vigiado**: um ficheiro de texto reescrito por um sistema de emissão. Pode conter uma linha, linhas KEY=value, JSON ou XML. O intervalo de leitura é guardado como introduzido; a vigilância mantém-se entre 200 e 30000 ms. O seletor mostra apenas pastas: escolha a pasta e escreva depois o nome do ficheiro.
- **Entrada UDP**: datagramas para a porta indicada, no endereço local indicado (\`0.0.0.0\` significa todas as interfaces).

Sob cada fonte, uma linha diz o que está a fazer: desligada, a vigiar o ficheiro ou a escutar no seu endereço e porta, ou, a vermelho, porque não entrega títulos apesar de ligada: o ficheiro não existe (os títulos serão lidos assim que existir), não pode ser lido, não é um ficheiro ou tem mais de 64 KiB; o endereço local é um nome em vez de um endereço IP, não pertence a nenhuma interface desta máquina, ou a sua porta está ocupada por outro programa. A linha acompanha a fonte enquanto funciona: um ficheiro vigiado que mais tarde desaparece ou deixa de poder ser lido mostra-se de imediato.

**Guardar fontes** envia só as definições alteradas no formulário, com o que mostravam quando foi preenchido: as outras ficam como estão. Se outra página alterou uma delas entretanto, nada é guardado e a página pergunta se deve guardar por cima. Os dois números têm de ser indicados: uma porta vazia é recusada junto ao seu campo. Uma entrada UDP cuja porta outro programa ocupa, ou cujo endereço ainda não está disponível, tenta de novo sozinha a cada 5 s, como diz a sua linha; assim que a porta fica livre, escuta, e a linha di-lo.`,
  },
};
