// Audio API, devices, buffer, rate conversion, priorities and counters.
export default {
  id: 'devices',
  order: 500,
  parent: null,
  panel: 'devices',
  title: { de: 'Audiogeräte', en: 'Audio devices', es: 'Dispositivos de audio', fr: 'Périphériques audio', it: 'Dispositivi audio', nl: 'Audioapparaten', pt: 'Dispositivos de áudio' },
  body: {
    de: `Hier wird festgelegt, wie Vantorel mit der Soundkarte spricht. Jede Änderung startet den Audiostrom neu (ein kurzer Aussetzer), wird in "vantorel.cfg" gespeichert und allen geöffneten Seiten gemeldet. Ob sie gelungen ist, zeigt die Rückmeldung und die aktualisierte Liste.

- **Audio-API** je Seite: ALSA, JACK oder PulseAudio. Ein API-Wechsel vergisst das Gerät dieser Seite. Unter JACK bedient ein Gerät Ein- und Ausgang zugleich.
- **Eingangs- und Ausgangsgerät**: aus den Geräten der gewählten API; leer heißt Standardgerät des Systems.
- **Puffer**: Frames je Block, 32 bis 8192 (Vorgabe 256). Daneben steht, mit wie vielen Frames der Strom tatsächlich läuft; unter JACK bestimmt der Server die Blockgröße.
- **ASRC** (driftkorrigierende Abtastratenwandlung zwischen getrennten Ein- und Ausgangsgeräten): \`off\`, \`on\` oder \`auto\` (nur wenn Ein- und Ausgang verschiedene Karten sind). Angezeigt werden, ob sie aktiv ist, die Drift in ppm und der Füllstand.
- **Prioritäten**: Echtzeit ein oder aus, Prozesspriorität und Priorität des Audio-Threads; der erreichte Stand wird angezeigt.
- **Zähler**: Unterläufe des Ausgangs, Überläufe des Eingangs und Neusynchronisierungen (Neustarts). **Zähler zurücksetzen** setzt sie auf null.`,
    en: `Here you set how Vantorel talks to the sound card. Every change restarts the audio stream (a short dropout), is stored in "vantorel.cfg" and is reported to every open page. Whether it worked shows in the reply and the updated list.

- **Audio API** per side: ALSA, JACK or PulseAudio. Changing the API forgets that side's device. With JACK one device serves input and output together.
- **Input and output device**: from the devices of the chosen API; empty means the system's default device.
- **Buffer**: frames per block, 32 to 8192 (default 256). Beside it you see the frames the stream actually runs with; with JACK the server decides the block size.
- **ASRC** (drift-correcting sample-rate conversion between separate input and output devices): \`off\`, \`on\` or \`auto\` (only when input and output are different cards). Shown are whether it is active, the drift in ppm and the fill level.
- **Priorities**: real-time on or off, the process priority and the priority of the audio thread; the state reached is shown.
- **Counters**: output underflows, input overflows and resyncs (restarts). **Reset counters** sets them to zero.`,
    es: `Aquí se fija cómo habla Vantorel con la tarjeta de sonido. Cada cambio reinicia el flujo de audio (un corte breve), se guarda en "vantorel.cfg" y se comunica a todas las páginas abiertas. La respuesta y la lista actualizada muestran si funcionó.

- **API de audio** por lado: ALSA, JACK o PulseAudio. Cambiar de API olvida el dispositivo de ese lado. Con JACK un mismo dispositivo sirve a la entrada y a la salida.
- **Dispositivo de entrada y de salida**: entre los dispositivos de la API elegida; vacío significa el dispositivo por defecto del sistema.
- **Búfer**: tramas por bloque, de 32 a 8192 (por defecto 256). Al lado se ven las tramas con las que funciona realmente el flujo; con JACK el servidor decide el tamaño de bloque.
- **ASRC** (conversión de frecuencia de muestreo que corrige la deriva entre dispositivos de entrada y salida separados): \`off\`, \`on\` o \`auto\` (solo cuando entrada y salida son tarjetas distintas). Se muestra si está activa, la deriva en ppm y el nivel de llenado.
- **Prioridades**: tiempo real activado o desactivado, la prioridad del proceso y la del hilo de audio; se muestra el estado alcanzado.
- **Contadores**: subdesbordamientos de salida, desbordamientos de entrada y resincronizaciones (reinicios). **Reiniciar contadores** los pone a cero.`,
    fr: `Ici se règle la façon dont Vantorel dialogue avec la carte son. Chaque modification redémarre le flux audio (une courte coupure), est enregistrée dans "vantorel.cfg" et signalée à toutes les pages ouvertes. La réponse et la liste mise à jour montrent si elle a réussi.

- **API audio** par côté : ALSA, JACK ou PulseAudio. Changer d’API oublie le périphérique de ce côté. Avec JACK, un seul périphérique sert l’entrée et la sortie.
- **Périphérique d’entrée et de sortie** : parmi les périphériques de l’API choisie ; vide signifie le périphérique par défaut du système.
- **Tampon** : trames par bloc, de 32 à 8192 (256 par défaut). À côté figure le nombre de trames avec lequel le flux tourne réellement ; avec JACK, c’est le serveur qui fixe la taille de bloc.
- **ASRC** (conversion de fréquence d’échantillonnage corrigeant la dérive entre périphériques d’entrée et de sortie séparés) : \`off\`, \`on\` ou \`auto\` (seulement quand l’entrée et la sortie sont des cartes différentes). Sont affichés son état, la dérive en ppm et le remplissage.
- **Priorités** : temps réel activé ou non, la priorité du processus et celle du fil audio ; l’état obtenu est affiché.
- **Compteurs** : sous-alimentations de la sortie, débordements de l’entrée et resynchronisations (redémarrages). **Remettre les compteurs à zéro** les remet à zéro.`,
    it: `Qui si stabilisce come Vantorel comunica con la scheda audio. Ogni modifica riavvia il flusso audio (una breve interruzione), viene salvata in "vantorel.cfg" e comunicata a tutte le pagine aperte. La risposta e l’elenco aggiornato mostrano se è riuscita.

- **API audio** per lato: ALSA, JACK o PulseAudio. Cambiare API dimentica il dispositivo di quel lato. Con JACK un solo dispositivo serve ingresso e uscita insieme.
- **Dispositivo di ingresso e di uscita**: tra i dispositivi dell’API scelta; vuoto significa il dispositivo predefinito del sistema.
- **Buffer**: frame per blocco, da 32 a 8192 (predefinito 256). Accanto si vedono i frame con cui il flusso gira davvero; con JACK la dimensione del blocco la decide il server.
- **ASRC** (conversione della frequenza di campionamento che corregge la deriva tra dispositivi di ingresso e uscita separati): \`off\`, \`on\` o \`auto\` (solo quando ingresso e uscita sono schede diverse). Vengono mostrati se è attiva, la deriva in ppm e il riempimento.
- **Priorità**: tempo reale attivo o no, la priorità del processo e quella del thread audio; viene mostrato lo stato raggiunto.
- **Contatori**: svuotamenti dell’uscita, trabocchi dell’ingresso e risincronizzazioni (riavvii). **Azzera contatori** li riporta a zero.`,
    nl: `Hier stel je in hoe Vantorel met de geluidskaart praat. Elke wijziging herstart de audiostroom (een korte onderbreking), wordt opgeslagen in "vantorel.cfg" en aan alle open pagina's gemeld. Of het gelukt is, zie je aan het antwoord en de bijgewerkte lijst.

- **Audio-API** per kant: ALSA, JACK of PulseAudio. Een andere API vergeet het apparaat van die kant. Met JACK bedient één apparaat in- en uitgang samen.
- **In- en uitgangsapparaat**: uit de apparaten van de gekozen API; leeg betekent het standaardapparaat van het systeem.
- **Buffer**: frames per blok, 32 tot 8192 (standaard 256). Ernaast staat met hoeveel frames de stroom werkelijk loopt; met JACK bepaalt de server de blokgrootte.
- **ASRC** (driftcorrigerende samplefrequentieconversie tussen gescheiden in- en uitgangsapparaten): \`off\`, \`on\` of \`auto\` (alleen als in- en uitgang verschillende kaarten zijn). Getoond worden of ze actief is, de drift in ppm en de vulgraad.
- **Prioriteiten**: realtime aan of uit, de procesprioriteit en de prioriteit van de audiothread; de bereikte stand wordt getoond.
- **Tellers**: onderlopen van de uitgang, overlopen van de ingang en hersynchronisaties (herstarts). **Tellers op nul** zet ze terug op nul.`,
    pt: `Aqui define-se como o Vantorel comunica com a placa de som. Cada alteração reinicia o fluxo de áudio (uma breve interrupção), é guardada em "vantorel.cfg" e comunicada a todas as páginas abertas. A resposta e a lista atualizada mostram se resultou.

- **API de áudio** por lado: ALSA, JACK ou PulseAudio. Mudar de API esquece o dispositivo desse lado. Com JACK um só dispositivo serve a entrada e a saída.
- **Dispositivo de entrada e de saída**: entre os dispositivos da API escolhida; vazio significa o dispositivo predefinido do sistema.
- **Buffer**: tramas por bloco, de 32 a 8192 (predefinição 256). Ao lado vê-se com quantas tramas o fluxo corre de facto; com JACK é o servidor que decide o tamanho do bloco.
- **ASRC** (conversão de frequência de amostragem que corrige a deriva entre dispositivos de entrada e saída separados): \`off\`, \`on\` ou \`auto\` (só quando entrada e saída são placas diferentes). Mostra-se se está ativa, a deriva em ppm e o nível de enchimento.
- **Prioridades**: tempo real ligado ou desligado, a prioridade do processo e a do fio de áudio; mostra-se o estado alcançado.
- **Contadores**: faltas de dados na saída, excessos na entrada e ressincronizações (reinícios). **Repor contadores** põe-nos a zero.`,
  },
};
