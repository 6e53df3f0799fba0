// User manual: the recorder.
export default {
  id: 'recorder',
  order: 620,
  parent: null,
  panel: 'recorder',
  title: {
    de: 'Aufnahme', en: 'Recorder', es: 'Grabadora', fr: 'Enregistreur', it: 'Registratore', nl: 'Recorder', pt: 'Gravador',
  },
  body: {
    en: `The recorder writes the processed programme to 24-bit WAV files: one file per clock hour, in one folder per day, each with a small peaks file beside it for waveform displays. A file is never overwritten.

**Record** switches recording on or off. **Folder** names where the files go; empty means the default folder shown below. Choose a folder with **Choose…** (the service's own folders, folders only) or type it, then **Apply folder**. Only local folders are accepted: a relative or network path is refused with the service's reason. A folder that does not exist yet is created with the first file.

The status shows whether a file is being written, its name, the folder in use and the default folder. The recorder needs audio: when it is on but nothing arrives, it waits, and it closes the file after two seconds without audio. While this page is open it asks for the status every 2 seconds.`,
    de: `Die Aufnahme schreibt das bearbeitete Programm in 24-Bit-WAV-Dateien: eine Datei je Uhrstunde, in einem Ordner je Tag, jede mit einer kleinen Spitzenwert-Datei daneben für Wellenformanzeigen. Eine Datei wird nie überschrieben.

**Aufnahme ein** schaltet die Aufnahme ein oder aus. **Ordner** nennt, wohin die Dateien gehen; leer heißt der unten gezeigte Standardordner. Einen Ordner mit **Wählen …** aussuchen (die Ordner des Dienstes, nur Ordner) oder eintippen, dann **Ordner übernehmen**. Nur lokale Ordner werden angenommen: ein relativer Pfad oder ein Netzwerkpfad wird mit der Begründung des Dienstes abgelehnt. Ein Ordner, den es noch nicht gibt, wird mit der ersten Datei angelegt.

Der Zustand zeigt, ob gerade eine Datei geschrieben wird, ihren Namen, den Ordner in Gebrauch und den Standardordner. Die Aufnahme braucht Audio: ist sie eingeschaltet, kommt aber nichts an, wartet sie und schließt die Datei nach zwei Sekunden ohne Audio. Solange diese Seite offen ist, fragt sie den Zustand alle 2 Sekunden ab.`,
    es: `La grabadora escribe el programa procesado en archivos WAV de 24 bits: un archivo por hora de reloj, en una carpeta por día, cada uno con un pequeño archivo de picos al lado para mostrar la forma de onda. Nunca se sobrescribe un archivo.

**Grabar** activa o desactiva la grabación. **Carpeta** indica dónde van los archivos; vacía significa la carpeta predeterminada que se muestra abajo. Elija una carpeta con **Elegir…** (las carpetas del servicio, solo carpetas) o escríbala, y luego **Aplicar carpeta**. Solo se aceptan carpetas locales: una ruta relativa o de red se rechaza con el motivo del servicio. Una carpeta que aún no existe se crea con el primer archivo.

El estado muestra si se está escribiendo un archivo, su nombre, la carpeta en uso y la predeterminada. La grabadora necesita audio: si está activada pero no llega nada, espera, y cierra el archivo tras dos segundos sin audio. Mientras esta página está abierta consulta el estado cada 2 segundos.`,
    fr: `L’enregistreur écrit le programme traité dans des fichiers WAV 24 bits : un fichier par heure d’horloge, dans un dossier par jour, chacun accompagné d’un petit fichier de crêtes pour l’affichage de la forme d’onde. Un fichier n’est jamais écrasé.

**Enregistrer** met l’enregistrement en marche ou l’arrête. **Dossier** indique où vont les fichiers ; vide signifie le dossier par défaut affiché plus bas. Choisissez un dossier avec **Choisir…** (les dossiers du service, uniquement des dossiers) ou tapez-le, puis **Appliquer le dossier**. Seuls les dossiers locaux sont acceptés : un chemin relatif ou réseau est refusé avec la raison donnée par le service. Un dossier qui n’existe pas encore est créé avec le premier fichier.

L’état indique si un fichier est en cours d’écriture, son nom, le dossier utilisé et le dossier par défaut. L’enregistreur a besoin d’audio : s’il est en marche mais que rien n’arrive, il attend, et il ferme le fichier après deux secondes sans audio. Tant que cette page est ouverte, elle demande l’état toutes les 2 secondes.`,
    it: `Il registratore scrive il programma elaborato in file WAV a 24 bit: un file per ora di orologio, in una cartella per giorno, ciascuno con accanto un piccolo file dei picchi per la visualizzazione della forma d’onda. Un file non viene mai sovrascritto.

**Registra** accende o spegne la registrazione. **Cartella** indica dove vanno i file; vuota significa la cartella predefinita mostrata sotto. Scegli una cartella con **Scegli…** (le cartelle del servizio, solo cartelle) oppure digitala, poi **Applica cartella**. Sono accettate solo cartelle locali: un percorso relativo o di rete viene rifiutato con il motivo del servizio. Una cartella che non esiste ancora viene creata con il primo file.

Lo stato mostra se un file è in scrittura, il suo nome, la cartella in uso e quella predefinita. Il registratore ha bisogno di audio: se è acceso ma non arriva nulla, attende, e chiude il file dopo due secondi senza audio. Finché questa pagina è aperta chiede lo stato ogni 2 secondi.`,
    nl: `De recorder schrijft het bewerkte programma naar 24-bits WAV-bestanden: één bestand per klokuur, in één map per dag, elk met een klein piekbestand ernaast voor golfvormweergave. Een bestand wordt nooit overschreven.

**Opnemen** zet de opname aan of uit. **Map** geeft aan waar de bestanden heen gaan; leeg betekent de standaardmap die hieronder staat. Kies een map met **Kiezen…** (de mappen van de dienst, alleen mappen) of typ hem, en dan **Map toepassen**. Alleen lokale mappen worden aangenomen: een relatief pad of netwerkpad wordt geweigerd met de reden van de dienst. Een map die nog niet bestaat, wordt met het eerste bestand aangemaakt.

De status toont of er een bestand geschreven wordt, zijn naam, de map in gebruik en de standaardmap. De recorder heeft audio nodig: staat hij aan maar komt er niets binnen, dan wacht hij, en hij sluit het bestand na twee seconden zonder audio. Zolang deze pagina open is, vraagt ze de status elke 2 seconden op.`,
    pt: `O gravador escreve o programa processado em ficheiros WAV de 24 bits: um ficheiro por hora de relógio, numa pasta por dia, cada um com um pequeno ficheiro de picos ao lado para mostrar a forma de onda. Um ficheiro nunca é substituído.

**Gravar** liga ou desliga a gravação. **Pasta** indica para onde vão os ficheiros; vazia significa a pasta predefinida mostrada abaixo. Escolha uma pasta com **Escolher…** (as pastas do serviço, apenas pastas) ou escreva-a, e depois **Aplicar pasta**. Só são aceites pastas locais: um caminho relativo ou de rede é recusado com o motivo dado pelo serviço. Uma pasta que ainda não existe é criada com o primeiro ficheiro.

O estado mostra se um ficheiro está a ser escrito, o seu nome, a pasta em uso e a pasta predefinida. O gravador precisa de áudio: se estiver ligado mas nada chegar, espera, e fecha o ficheiro após dois segundos sem áudio. Enquanto esta página está aberta pede o estado a cada 2 segundos.`,
  },
};
