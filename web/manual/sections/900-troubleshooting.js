// What to do when something does not work as expected.
export default {
  id: 'troubleshooting',
  order: 900,
  parent: null,
  panel: null,
  title: { de: 'Fehlersuche', en: 'Troubleshooting', es: 'Solución de problemas', fr: 'Dépannage', it: 'Risoluzione dei problemi', nl: 'Problemen oplossen', pt: 'Resolução de problemas' },
  body: {
    de: `- **Das Banner "Connection lost — reconnecting…" bleibt stehen**: Der Dienst antwortet nicht. Prüfen, ob er läuft und der Rechner im Netz erreichbar ist; die Seite verbindet sich von selbst wieder, sobald er antwortet. Erscheint stattdessen das Anmeldeformular, ist die Anmeldung abgelaufen.
- **Keine Geräte in der Liste**: Unter [Audiogeräte](#devices) eine andere Audio-API wählen oder die Liste neu laden. Unter JACK muss der JACK-Server laufen; ein Gerät, das ein anderes Programm exklusiv belegt, kann fehlen.
- **Eine weitere Registerkarte verbindet sich nicht** ("too many websocket clients"): Es sind bereits 28 Registerkarten oder Admin-Seiten offen. Nicht mehr benötigte schließen; die wartende verbindet sich dann von selbst (siehe [Verbindung](#connection)).
- **Nur ein Frequenzband ist zu hören**: Ein Bandsolo ist noch an; jede offene Seite zeigt das an. Im Bereich der betreffenden Stufe das Solo aufheben. Ein Neustart des Audiostroms hebt es ebenfalls auf.
- **Alles klingt unbearbeitet**: Der Master-Bypass ist an (siehe [Bänke, A/B und Bypass](#banks)), oder die Stufen sind ausgeschaltet.`,
    en: `- **The banner "Connection lost — reconnecting…" stays**: the service does not answer. Check that it runs and that the machine can be reached on the network; the page reconnects by itself as soon as it answers. When the sign-in form appears instead, the session has ended.
- **No devices listed**: choose another audio API under [Audio devices](#devices) or reload the list. With JACK the JACK server must be running; a device that another program holds exclusively may be missing.
- **Another tab does not connect** ("too many websocket clients"): 28 tabs or admin pages are open already. Close the ones you no longer need; the waiting one then connects by itself (see [Connection](#connection)).
- **Only one frequency band can be heard**: a band solo is still on; every open page announces it. Lift the solo in that stage's panel. A restart of the audio stream lifts it too.
- **Everything sounds unprocessed**: the master bypass is on (see [Banks, A/B and bypass](#banks)), or the stages are switched off.`,
    es: `- **El aviso "Connection lost — reconnecting…" no desaparece**: el servicio no responde. Compruebe que está en marcha y que el ordenador es accesible en la red; la página se reconecta sola en cuanto responde. Si en su lugar aparece el formulario de inicio de sesión, la sesión ha caducado.
- **No aparece ningún dispositivo**: elija otra API de audio en [Dispositivos de audio](#devices) o recargue la lista. Con JACK, el servidor JACK debe estar en marcha; puede faltar un dispositivo que otro programa ocupa en exclusiva.
- **Otra pestaña no se conecta** ("too many websocket clients"): ya hay 28 pestañas o páginas de administración abiertas. Cierre las que ya no necesite; la que espera se conecta entonces sola (véase [Conexión](#connection)).
- **Solo se oye una banda de frecuencias**: sigue activo un solo de banda; todas las páginas abiertas lo anuncian. Quite el solo en el panel de esa etapa. Un reinicio del flujo de audio también lo quita.
- **Todo suena sin procesar**: el bypass maestro está activo (véase [Bancos, A/B y bypass](#banks)) o las etapas están desactivadas.`,
    fr: `- **Le bandeau "Connection lost — reconnecting…" reste affiché** : le service ne répond pas. Vérifiez qu’il tourne et que la machine est joignable sur le réseau ; la page se reconnecte d’elle-même dès qu’il répond. Si le formulaire de connexion apparaît à la place, la session a pris fin.
- **Aucun périphérique listé** : choisissez une autre API audio sous [Périphériques audio](#devices) ou rechargez la liste. Avec JACK, le serveur JACK doit tourner ; un périphérique qu’un autre programme occupe en exclusivité peut manquer.
- **Un onglet de plus ne se connecte pas** ("too many websocket clients") : 28 onglets ou pages d’administration sont déjà ouverts. Fermez ceux dont vous n’avez plus besoin ; celui qui attend se connecte alors de lui-même (voir [Connexion](#connection)).
- **On n’entend qu’une seule bande de fréquences** : un solo de bande est encore actif ; chaque page ouverte l’annonce. Levez le solo dans le panneau de cet étage. Un redémarrage du flux audio le lève aussi.
- **Tout sonne sans traitement** : le bypass général est actif (voir [Banques, A/B et bypass](#banks)) ou les étages sont désactivés.`,
    it: `- **L’avviso "Connection lost — reconnecting…" non scompare**: il servizio non risponde. Verificare che sia in funzione e che il computer sia raggiungibile in rete; la pagina si riconnette da sola appena risponde. Se invece compare il modulo di accesso, l’accesso è scaduto.
- **Nessun dispositivo nell’elenco**: scegliere un’altra API audio in [Dispositivi audio](#devices) o ricaricare l’elenco. Con JACK il server JACK deve essere in funzione; un dispositivo occupato in esclusiva da un altro programma può mancare.
- **Un’altra scheda non si connette** ("too many websocket clients"): sono già aperte 28 schede o pagine di amministrazione. Chiudere quelle che non servono più; quella in attesa si connette poi da sola (vedi [Connessione](#connection)).
- **Si sente una sola banda di frequenze**: è ancora attivo un solo di banda; ogni pagina aperta lo segnala. Togliere il solo nel pannello di quello stadio. Anche un riavvio del flusso audio lo toglie.
- **Tutto suona non elaborato**: il bypass generale è attivo (vedi [Banchi, A/B e bypass](#banks)) oppure gli stadi sono spenti.`,
    nl: `- **De balk "Connection lost — reconnecting…" blijft staan**: de dienst antwoordt niet. Controleer of hij draait en of de computer via het netwerk bereikbaar is; de pagina maakt vanzelf weer verbinding zodra hij antwoordt. Verschijnt in plaats daarvan het aanmeldformulier, dan is de aanmelding verlopen.
- **Geen apparaten in de lijst**: kies een andere audio-API onder [Audioapparaten](#devices) of laad de lijst opnieuw. Met JACK moet de JACK-server draaien; een apparaat dat een ander programma exclusief gebruikt, kan ontbreken.
- **Nog een tabblad maakt geen verbinding** ("too many websocket clients"): er zijn al 28 tabbladen of beheerpagina's open. Sluit de tabbladen die je niet meer nodig hebt; het wachtende maakt dan vanzelf verbinding (zie [Verbinding](#connection)).
- **Er is maar één frequentieband te horen**: er staat nog een bandsolo aan; elke open pagina meldt dat. Hef de solo op in het paneel van die trap. Een herstart van de audiostroom heft hem ook op.
- **Alles klinkt onbewerkt**: de masterbypass staat aan (zie [Banken, A/B en bypass](#banks)), of de trappen staan uit.`,
    pt: `- **O aviso "Connection lost — reconnecting…" não desaparece**: o serviço não responde. Verifique se está a correr e se o computador é acessível na rede; a página volta a ligar-se sozinha assim que ele responder. Se em vez disso aparecer o formulário de início de sessão, a sessão terminou.
- **Nenhum dispositivo na lista**: escolha outra API de áudio em [Dispositivos de áudio](#devices) ou recarregue a lista. Com JACK, o servidor JACK tem de estar a correr; um dispositivo que outro programa ocupa em exclusivo pode faltar.
- **Mais um separador não se liga** ("too many websocket clients"): já estão abertos 28 separadores ou páginas de administração. Feche os que já não precisa; o que está à espera liga-se então sozinho (ver [Ligação](#connection)).
- **Só se ouve uma banda de frequências**: ainda está ligado um solo de banda; todas as páginas abertas o anunciam. Retire o solo no painel desse estágio. Um reinício do fluxo de áudio também o retira.
- **Tudo soa sem processamento**: o bypass geral está ligado (ver [Bancos, A/B e bypass](#banks)) ou os estágios estão desligados.`,
  },
};
