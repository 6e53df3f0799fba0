// Who may open the application and how a browser on another machine signs in.
export default {
  id: 'sign-in',
  order: 110,
  parent: null,
  panel: null,
  title: { de: 'Anmelden', en: 'Signing in', es: 'Iniciar sesión', fr: 'Connexion', it: 'Accesso', nl: 'Aanmelden', pt: 'Iniciar sessão' },
  body: {
    de: `Auf dem Rechner, auf dem Vantorel läuft, öffnet sich die Oberfläche immer ohne Passwort, wenn die Seite als \`localhost\`, \`127.0.0.1\` oder unter dem eigenen Namen des Rechners aufgerufen wird.

Andere Rechner brauchen ein Passwort. Solange keines gesetzt ist, zeigen sie nur den Hinweis, dass zuerst auf dem Rechner selbst ein Passwort gesetzt werden muss (siehe [Passwort](#password)). Danach melden sie sich mit diesem Passwort an.

- Eine Anmeldung gilt 7 Tage ab dem Anmelden, ob die Seite benutzt wird oder nicht; danach erscheint wieder das Anmeldeformular. **Abmelden** beendet sie sofort.
- Nach 5 falschen Passwörtern hintereinander sind 30 s lang alle Anmeldungen von anderen Rechnern gesperrt, auch mit dem richtigen Passwort. Ein falsches Passwort und ein Versuch während der Sperre erhalten dieselbe Antwort "wrong password"; nach 30 s geht es wieder.
- Wird das Passwort gesetzt, geändert oder gelöscht, endet jede bestehende Anmeldung.`,
    en: `On the machine that runs Vantorel, the application always opens without a password when the page is opened as \`localhost\`, \`127.0.0.1\` or the machine's own name.

Other machines need a password. While none is set, they only see the note that a password must first be set on the machine itself (see [Password](#password)). After that they sign in with that password.

- A session lasts 7 days from signing in, whether the page is used or not; then the sign-in form appears again. **Log out** ends it at once.
- After 5 wrong passwords in a row every sign-in from other machines is locked for 30 s, even with the right password. A wrong password and an attempt during the lock get the same answer "wrong password"; after 30 s signing in works again.
- Setting, changing or clearing the password ends every existing session.`,
    es: `En el ordenador donde se ejecuta Vantorel, la aplicación se abre siempre sin contraseña cuando la página se abre como \`localhost\`, \`127.0.0.1\` o con el nombre propio del ordenador.

Los demás ordenadores necesitan una contraseña. Mientras no haya ninguna, solo ven el aviso de que primero hay que fijarla en el propio ordenador (véase [Contraseña](#password)). Después inician sesión con esa contraseña.

- Una sesión dura 7 días desde el inicio de sesión, se use o no la página; después vuelve a aparecer el formulario. **Cerrar sesión** la termina al instante.
- Tras 5 contraseñas incorrectas seguidas, todo inicio de sesión desde otros ordenadores queda bloqueado durante 30 s, incluso con la contraseña correcta. Una contraseña incorrecta y un intento durante el bloqueo reciben la misma respuesta "wrong password"; pasados 30 s se puede volver a entrar.
- Fijar, cambiar o borrar la contraseña termina todas las sesiones abiertas.`,
    fr: `Sur la machine qui exécute Vantorel, l’application s’ouvre toujours sans mot de passe quand la page est ouverte sous \`localhost\`, \`127.0.0.1\` ou le nom propre de la machine.

Les autres machines ont besoin d’un mot de passe. Tant qu’aucun n’est défini, elles affichent seulement qu’il faut d’abord en définir un sur la machine elle-même (voir [Mot de passe](#password)). Ensuite elles se connectent avec ce mot de passe.

- Une session dure 7 jours à partir de la connexion, que la page serve ou non ; ensuite le formulaire de connexion revient. **Se déconnecter** y met fin aussitôt.
- Après 5 mots de passe erronés d’affilée, toute connexion depuis d’autres machines est bloquée pendant 30 s, même avec le bon mot de passe. Un mot de passe erroné et une tentative pendant le blocage reçoivent la même réponse "wrong password" ; au bout de 30 s, la connexion refonctionne.
- Définir, changer ou effacer le mot de passe met fin à toutes les sessions ouvertes.`,
    it: `Sul computer su cui gira Vantorel l’applicazione si apre sempre senza password quando la pagina è aperta come \`localhost\`, \`127.0.0.1\` o con il nome proprio del computer.

Gli altri computer hanno bisogno di una password. Finché non ne è impostata nessuna, vedono solo l’avviso che va prima impostata sul computer stesso (vedi [Password](#password)). Poi accedono con quella password.

- Un accesso dura 7 giorni dal momento dell’accesso, che la pagina venga usata o no; poi ricompare il modulo di accesso. **Esci** lo termina subito.
- Dopo 5 password sbagliate di fila ogni accesso da altri computer è bloccato per 30 s, anche con la password giusta. Una password sbagliata e un tentativo durante il blocco ricevono la stessa risposta "wrong password"; dopo 30 s si può accedere di nuovo.
- Impostare, cambiare o cancellare la password chiude tutti gli accessi in corso.`,
    nl: `Op de computer waarop Vantorel draait, opent de toepassing altijd zonder wachtwoord als de pagina wordt geopend als \`localhost\`, \`127.0.0.1\` of met de eigen naam van de computer.

Andere computers hebben een wachtwoord nodig. Zolang er geen is ingesteld, zien ze alleen de melding dat er eerst op de computer zelf een wachtwoord moet worden ingesteld (zie [Wachtwoord](#password)). Daarna melden ze zich met dat wachtwoord aan.

- Een aanmelding geldt 7 dagen vanaf het aanmelden, of de pagina nu gebruikt wordt of niet; daarna verschijnt het aanmeldformulier weer. **Afmelden** beëindigt haar meteen.
- Na 5 foute wachtwoorden achter elkaar is elke aanmelding vanaf andere computers 30 s geblokkeerd, zelfs met het juiste wachtwoord. Een fout wachtwoord en een poging tijdens de blokkering krijgen hetzelfde antwoord "wrong password"; na 30 s lukt aanmelden weer.
- Het wachtwoord instellen, wijzigen of wissen beëindigt alle bestaande aanmeldingen.`,
    pt: `No computador onde o Vantorel corre, a aplicação abre sempre sem palavra-passe quando a página é aberta como \`localhost\`, \`127.0.0.1\` ou com o nome próprio do computador.

Os outros computadores precisam de uma palavra-passe. Enquanto não houver nenhuma, só mostram o aviso de que primeiro é preciso defini-la no próprio computador (ver [Palavra-passe](#password)). Depois iniciam sessão com essa palavra-passe.

- Uma sessão dura 7 dias a partir do início de sessão, quer a página seja usada ou não; depois volta a aparecer o formulário. **Terminar sessão** acaba-a de imediato.
- Após 5 palavras-passe erradas seguidas, todo o início de sessão a partir de outros computadores fica bloqueado durante 30 s, mesmo com a palavra-passe certa. Uma palavra-passe errada e uma tentativa durante o bloqueio recebem a mesma resposta "wrong password"; passados 30 s volta a funcionar.
- Definir, alterar ou apagar a palavra-passe termina todas as sessões abertas.`,
  },
};
