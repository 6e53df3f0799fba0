// Version, installation serial and the update.
export default {
  id: 'about',
  order: 530,
  parent: null,
  panel: 'about',
  title: { de: 'Über Vantorel und Update', en: 'About and update', es: 'Acerca de y actualización', fr: 'À propos et mise à jour', it: 'Informazioni e aggiornamento', nl: 'Over en bijwerken', pt: 'Sobre e atualização' },
  body: {
    de: `Hier stehen die laufende Version und die Seriennummer dieser Installation ("VANT" und 24 Hexadezimalziffern), die bei Anfragen an den Hersteller hilft.

**Nach Updates suchen** fragt den Update-Server des Herstellers, ob es eine neuere Version gibt, und zeigt die aktuelle und die neueste Version oder den Grund, warum die Prüfung fehlschlug. **Installieren** prüft erneut, lädt das Installationsprogramm herunter, vergleicht seine SHA-256-Prüfsumme und startet es nur, wenn sie stimmt; ein Fehler wird mit seinem Grund gemeldet.`,
    en: `Here you find the running version and the serial number of this installation ("VANT" and 24 hexadecimal digits), which helps with enquiries to the maker.

**Check for updates** asks the maker's update server whether a newer version exists and shows the current and the latest version, or the reason the check failed. **Install** checks again, downloads the installer, compares its SHA-256 checksum and starts it only when it matches; a failure is reported with its reason.`,
    es: `Aquí figuran la versión en ejecución y el número de serie de esta instalación ("VANT" y 24 dígitos hexadecimales), que ayuda en las consultas al fabricante.

**Buscar actualizaciones** pregunta al servidor de actualizaciones del fabricante si hay una versión más reciente y muestra la versión actual y la más reciente, o el motivo por el que falló la comprobación. **Instalar** vuelve a comprobar, descarga el instalador, compara su suma SHA-256 y solo lo inicia si coincide; un fallo se comunica con su motivo.`,
    fr: `On y trouve la version en cours et le numéro de série de cette installation ("VANT" et 24 chiffres hexadécimaux), utile pour les demandes auprès du fabricant.

**Rechercher des mises à jour** demande au serveur de mises à jour du fabricant s’il existe une version plus récente et affiche la version actuelle et la plus récente, ou la raison de l’échec de la vérification. **Installer** vérifie à nouveau, télécharge le programme d’installation, compare sa somme SHA-256 et ne le lance que si elle correspond ; un échec est signalé avec sa raison.`,
    it: `Qui si trovano la versione in esecuzione e il numero di serie di questa installazione ("VANT" e 24 cifre esadecimali), utile per le richieste al produttore.

**Cerca aggiornamenti** chiede al server di aggiornamento del produttore se esiste una versione più recente e mostra la versione attuale e la più recente, oppure il motivo per cui il controllo non è riuscito. **Installa** controlla di nuovo, scarica il programma di installazione, ne confronta la somma SHA-256 e lo avvia solo se corrisponde; un errore viene segnalato con il suo motivo.`,
    nl: `Hier staan de draaiende versie en het serienummer van deze installatie ("VANT" en 24 hexadecimale cijfers), handig bij vragen aan de fabrikant.

**Zoeken naar updates** vraagt de updateserver van de fabrikant of er een nieuwere versie is en toont de huidige en de nieuwste versie, of de reden waarom de controle mislukte. **Installeren** controleert opnieuw, downloadt het installatieprogramma, vergelijkt de SHA-256-controlesom en start het alleen als die klopt; een fout wordt met de reden gemeld.`,
    pt: `Aqui encontra-se a versão em execução e o número de série desta instalação ("VANT" e 24 dígitos hexadecimais), útil nos contactos com o fabricante.

**Procurar atualizações** pergunta ao servidor de atualizações do fabricante se existe uma versão mais recente e mostra a versão atual e a mais recente, ou o motivo pelo qual a verificação falhou. **Instalar** verifica de novo, descarrega o instalador, compara a sua soma SHA-256 e só o inicia se coincidir; uma falha é comunicada com o motivo.`,
  },
};
