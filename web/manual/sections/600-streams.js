// User manual: the stream outputs.
export default {
  id: 'streams',
  order: 600,
  parent: null,
  panel: 'streams',
  title: {
    de: 'Streams', en: 'Streams', es: 'Streams', fr: 'Flux', it: 'Stream', nl: 'Streams', pt: 'Streams',
  },
  body: {
    en: `Vantorel sends the processed programme to up to eight servers at once. Each output has a row with its state, the bytes sent since it connected, its uptime and the bitrate actually sent, and a switch that turns it on or off at once. When an output fell behind and could not take the programme, its row also counts the blocks of programme lost since it connected: listeners missed them.

The states are **idle** (switched off), **connecting**, **connected**, **no audio** (the engine delivers nothing) and **error**; an error shows the server's reason under the row. While this page is open it asks for the status every second; a closed page costs nothing.

**Edit** opens the output's settings:
- server type Icecast, Shoutcast v1 or Shoutcast v2 (with its stream ID), host, port, mount point, user and password;
- codec MP3, Ogg Vorbis, Opus or AAC with its sample rate, channels and bitrate: the rate list offers only what the codec can encode (Opus: 48000 Hz), and AAC offers the bitrates its encoder accepts for the chosen rate and channels;
- station name, description, genre, web address, and whether directories may list the station.

A stored password is never shown: the field stays empty with \`********\` as its hint. Type a new one only to replace it. **Save** applies the settings; a change of server or encoder reconnects a running output. What you typed stays in the form until the service has taken it: a refusal is shown beside the buttons, and when the output was changed in another window since you opened it, the page names the fields changed there and asks before overwriting them. Opening another output over unsaved changes asks first too. **Reset** switches the output off and restores its defaults.`,
    de: `Vantorel sendet das bearbeitete Programm an bis zu acht Server gleichzeitig. Jeder Ausgang hat eine Zeile mit seinem Zustand, den seit dem Verbinden gesendeten Bytes, der Laufzeit und der tatsächlich gesendeten Bitrate sowie einen Schalter, der ihn sofort ein- oder ausschaltet. Ist ein Ausgang zurückgefallen und konnte das Programm nicht annehmen, zählt seine Zeile außerdem die seit dem Verbinden verlorenen Programmblöcke: die Hörer haben sie verpasst.

Die Zustände sind **aus**, **verbindet**, **verbunden**, **kein Audio** (die Engine liefert nichts) und **Fehler**; ein Fehler zeigt den Grund des Servers unter der Zeile. Solange diese Seite offen ist, fragt sie den Zustand jede Sekunde ab; eine geschlossene Seite kostet nichts.

**Bearbeiten** öffnet die Einstellungen des Ausgangs:
- Servertyp Icecast, Shoutcast v1 oder Shoutcast v2 (mit seiner Stream-ID), Host, Port, Mountpoint, Benutzer und Passwort;
- Codec MP3, Ogg Vorbis, Opus oder AAC mit Abtastrate, Kanälen und Bitrate: die Liste der Abtastraten bietet nur, was der Codec kodieren kann (Opus: 48000 Hz), und AAC bietet die Bitraten, die sein Encoder für die gewählte Rate und Kanalzahl annimmt;
- Sendername, Beschreibung, Genre, Webadresse und ob Verzeichnisse den Sender listen dürfen.

Ein gespeichertes Passwort wird nie angezeigt: das Feld bleibt leer mit \`********\` als Hinweis. Nur zum Ersetzen ein neues eintippen. **Speichern** übernimmt die Einstellungen; eine Änderung an Server oder Encoder verbindet einen laufenden Ausgang neu. Was Sie eingetippt haben, bleibt im Formular, bis der Dienst es übernommen hat: eine Ablehnung steht neben den Knöpfen, und wurde der Ausgang seit dem Öffnen in einem anderen Fenster geändert, nennt die Seite die geänderten Felder und fragt, bevor sie sie überschreibt. Einen anderen Ausgang über nicht gespeicherten Änderungen zu öffnen fragt ebenfalls erst. **Zurücksetzen** schaltet den Ausgang aus und stellt seine Grundeinstellungen wieder her.`,
    es: `Vantorel envía el programa procesado a hasta ocho servidores a la vez. Cada salida tiene una fila con su estado, los bytes enviados desde que se conectó, su tiempo activo y la tasa de bits realmente enviada, y un interruptor que la enciende o apaga al instante. Cuando una salida se retrasó y no pudo recibir el programa, su fila cuenta además los bloques de programa perdidos desde la conexión: los oyentes no los oyeron.

Los estados son **inactivo** (apagada), **conectando**, **conectado**, **sin audio** (el motor no entrega nada) y **error**; un error muestra el motivo del servidor bajo la fila. Mientras esta página está abierta consulta el estado cada segundo; una página cerrada no cuesta nada.

**Editar** abre los ajustes de la salida:
- tipo de servidor Icecast, Shoutcast v1 o Shoutcast v2 (con su ID de stream), host, puerto, punto de montaje, usuario y contraseña;
- códec MP3, Ogg Vorbis, Opus o AAC con su frecuencia de muestreo, canales y tasa de bits: la lista de frecuencias ofrece solo lo que el códec puede codificar (Opus: 48000 Hz), y AAC ofrece las tasas que su codificador acepta para la frecuencia y los canales elegidos;
- nombre de la emisora, descripción, género, dirección web y si los directorios pueden listarla.

Una contraseña guardada nunca se muestra: el campo queda vacío con \`********\` como indicación. Escriba una nueva solo para reemplazarla. **Guardar** aplica los ajustes; un cambio de servidor o de codificador reconecta una salida activa. Lo que ha escrito queda en el formulario hasta que el servicio lo acepta: un rechazo se muestra junto a los botones y, si la salida se cambió en otra ventana desde que la abrió, la página nombra los campos cambiados y pregunta antes de sobrescribirlos. Abrir otra salida sobre cambios sin guardar también pregunta antes. **Restablecer** apaga la salida y recupera sus valores predeterminados.`,
    fr: `Vantorel envoie le programme traité à huit serveurs au plus en même temps. Chaque sortie a une ligne avec son état, les octets envoyés depuis la connexion, sa durée de fonctionnement et le débit réellement envoyé, ainsi qu’un interrupteur qui la met en marche ou l’arrête aussitôt. Quand une sortie a pris du retard et n’a pas pu prendre le programme, sa ligne compte aussi les blocs de programme perdus depuis la connexion : les auditeurs les ont manqués.

Les états sont **inactif** (arrêtée), **connexion**, **connecté**, **pas d’audio** (le moteur ne livre rien) et **erreur** ; une erreur affiche la raison du serveur sous la ligne. Tant que cette page est ouverte, elle demande l’état chaque seconde ; une page fermée ne coûte rien.

**Modifier** ouvre les réglages de la sortie :
- type de serveur Icecast, Shoutcast v1 ou Shoutcast v2 (avec son ID de flux), hôte, port, point de montage, utilisateur et mot de passe ;
- codec MP3, Ogg Vorbis, Opus ou AAC avec sa fréquence d’échantillonnage, ses canaux et son débit : la liste des fréquences ne propose que ce que le codec sait encoder (Opus : 48000 Hz), et AAC propose les débits que son encodeur accepte pour la fréquence et les canaux choisis ;
- nom de la station, description, genre, adresse web, et si les annuaires peuvent lister la station.

Un mot de passe enregistré n’est jamais affiché : le champ reste vide avec \`********\` comme indication. N’en tapez un nouveau que pour le remplacer. **Enregistrer** applique les réglages ; un changement de serveur ou d’encodeur reconnecte une sortie en marche. Ce que vous avez saisi reste dans le formulaire jusqu’à ce que le service l’ait pris : un refus s’affiche à côté des boutons et, si la sortie a été modifiée dans une autre fenêtre depuis que vous l’avez ouverte, la page nomme les champs modifiés et demande avant de les écraser. Ouvrir une autre sortie par-dessus des modifications non enregistrées demande aussi d’abord. **Réinitialiser** arrête la sortie et rétablit ses valeurs par défaut.`,
    it: `Vantorel invia il programma elaborato fino a otto server contemporaneamente. Ogni uscita ha una riga con il suo stato, i byte inviati dalla connessione, il tempo di attività e il bitrate effettivamente inviato, e un interruttore che la accende o la spegne subito. Quando un’uscita è rimasta indietro e non ha potuto ricevere il programma, la sua riga conta anche i blocchi di programma persi dalla connessione: gli ascoltatori li hanno persi.

Gli stati sono **inattivo** (spenta), **connessione**, **connesso**, **nessun audio** (il motore non fornisce nulla) ed **errore**; un errore mostra il motivo del server sotto la riga. Finché questa pagina è aperta chiede lo stato ogni secondo; una pagina chiusa non costa nulla.

**Modifica** apre le impostazioni dell’uscita:
- tipo di server Icecast, Shoutcast v1 o Shoutcast v2 (con il suo ID dello stream), host, porta, punto di mount, utente e password;
- codec MP3, Ogg Vorbis, Opus o AAC con frequenza di campionamento, canali e bitrate: l’elenco delle frequenze offre solo ciò che il codec sa codificare (Opus: 48000 Hz), e AAC offre i bitrate che il suo codificatore accetta per la frequenza e i canali scelti;
- nome dell’emittente, descrizione, genere, indirizzo web e se le directory possono elencarla.

Una password salvata non viene mai mostrata: il campo resta vuoto con \`********\` come suggerimento. Digitane una nuova solo per sostituirla. **Salva** applica le impostazioni; una modifica del server o del codificatore ricollega un’uscita attiva. Ciò che avete digitato resta nel modulo finché il servizio non lo ha accettato: un rifiuto appare accanto ai pulsanti e, se l’uscita è stata modificata in un’altra finestra da quando l’avete aperta, la pagina nomina i campi modificati e chiede prima di sovrascriverli. Anche aprire un’altra uscita sopra modifiche non salvate chiede prima. **Ripristina** spegne l’uscita e ne ripristina i valori predefiniti.`,
    nl: `Vantorel stuurt het bewerkte programma naar maximaal acht servers tegelijk. Elke uitgang heeft een regel met zijn status, de verzonden bytes sinds het verbinden, de looptijd en de werkelijk verzonden bitrate, en een schakelaar die hem meteen aan- of uitzet. Als een uitgang achterop raakte en het programma niet kon aannemen, telt zijn regel ook de programmablokken die sinds het verbinden verloren gingen: de luisteraars hebben ze gemist.

De statussen zijn **inactief** (uitgeschakeld), **verbinden**, **verbonden**, **geen audio** (de engine levert niets) en **fout**; een fout toont de reden van de server onder de regel. Zolang deze pagina open is, vraagt ze de status elke seconde op; een gesloten pagina kost niets.

**Bewerken** opent de instellingen van de uitgang:
- servertype Icecast, Shoutcast v1 of Shoutcast v2 (met zijn stream-ID), host, poort, mountpoint, gebruiker en wachtwoord;
- codec MP3, Ogg Vorbis, Opus of AAC met samplefrequentie, kanalen en bitrate: de lijst van frequenties biedt alleen wat de codec kan coderen (Opus: 48000 Hz), en AAC biedt de bitrates die zijn encoder voor de gekozen frequentie en kanalen aanneemt;
- zendernaam, beschrijving, genre, webadres en of gidsen de zender mogen vermelden.

Een opgeslagen wachtwoord wordt nooit getoond: het veld blijft leeg met \`********\` als hint. Typ alleen een nieuw om het te vervangen. **Opslaan** past de instellingen toe; een wijziging van server of encoder verbindt een lopende uitgang opnieuw. Wat u typte, blijft in het formulier tot de dienst het heeft overgenomen: een weigering staat naast de knoppen, en is de uitgang sinds het openen in een ander venster gewijzigd, dan noemt de pagina de gewijzigde velden en vraagt ze het eerst voordat ze die overschrijft. Een andere uitgang openen over niet-opgeslagen wijzigingen vraagt ook eerst. **Herstellen** schakelt de uitgang uit en zet zijn standaardinstellingen terug.`,
    pt: `O Vantorel envia o programa processado para até oito servidores ao mesmo tempo. Cada saída tem uma linha com o seu estado, os bytes enviados desde a ligação, o tempo ativo e a taxa de bits realmente enviada, e um interruptor que a liga ou desliga de imediato. Quando uma saída ficou para trás e não conseguiu receber o programa, a sua linha conta também os blocos de programa perdidos desde a ligação: os ouvintes perderam-nos.

Os estados são **inativo** (desligada), **a ligar**, **ligado**, **sem áudio** (o motor não entrega nada) e **erro**; um erro mostra o motivo do servidor sob a linha. Enquanto esta página está aberta pede o estado a cada segundo; uma página fechada não custa nada.

**Editar** abre as definições da saída:
- tipo de servidor Icecast, Shoutcast v1 ou Shoutcast v2 (com o seu ID do stream), host, porta, ponto de montagem, utilizador e palavra-passe;
- codec MP3, Ogg Vorbis, Opus ou AAC com a taxa de amostragem, canais e taxa de bits: a lista de taxas oferece só o que o codec consegue codificar (Opus: 48000 Hz), e o AAC oferece as taxas de bits que o seu codificador aceita para a taxa e os canais escolhidos;
- nome da emissora, descrição, género, endereço web e se os diretórios a podem listar.

Uma palavra-passe guardada nunca é mostrada: o campo fica vazio com \`********\` como indicação. Escreva uma nova apenas para a substituir. **Guardar** aplica as definições; uma alteração de servidor ou codificador volta a ligar uma saída ativa. O que escreveu fica no formulário até o serviço o aceitar: uma recusa aparece junto aos botões e, se a saída foi alterada noutra janela desde que a abriu, a página indica os campos alterados e pergunta antes de os substituir. Abrir outra saída sobre alterações não guardadas também pergunta primeiro. **Repor** desliga a saída e repõe as suas predefinições.`,
  },
};
