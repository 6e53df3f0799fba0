// Setting, changing and clearing the password that other machines sign in with.
export default {
  id: 'password',
  order: 510,
  parent: null,
  panel: 'password',
  title: { de: 'Passwort', en: 'Password', es: 'Contraseña', fr: 'Mot de passe', it: 'Password', nl: 'Wachtwoord', pt: 'Palavra-passe' },
  body: {
    de: `Das Passwort schützt den Zugang von anderen Rechnern; auf dem Rechner selbst wird nie danach gefragt. Das erste Passwort lässt sich nur auf dem Rechner selbst setzen, weil andere Rechner ohne Passwort gar nicht hineinkommen. Danach kann es jeder angemeldete Bediener ändern.

- **Setzen oder ändern**: ein neues Passwort eingeben. Es wird nur als Schlüsselableitung (PBKDF2) gespeichert, nie im Klartext.
- **Löschen** (ein leeres Passwort): Danach sind andere Rechner wieder ausgesperrt, bis ein neues gesetzt ist.
- Jedes Setzen, Ändern oder Löschen beendet alle bestehenden Anmeldungen; andere Rechner müssen sich neu anmelden.`,
    en: `The password guards access from other machines; the machine itself is never asked for it. The first password can only be set on the machine itself, since other machines cannot get in at all without one. After that any signed-in operator can change it.

- **Set or change**: enter a new password. It is stored only as a key derivation (PBKDF2), never as plain text.
- **Clear** (an empty password): other machines are locked out again until a new one is set.
- Every set, change or clear ends all existing sessions; other machines must sign in again.`,
    es: `La contraseña protege el acceso desde otros ordenadores; al propio ordenador nunca se le pide. La primera contraseña solo puede fijarse en el propio ordenador, porque los demás no pueden entrar sin ella. Después, cualquier operador con sesión iniciada puede cambiarla.

- **Fijar o cambiar**: introducir una contraseña nueva. Solo se guarda como derivación de clave (PBKDF2), nunca en texto claro.
- **Borrar** (una contraseña vacía): los demás ordenadores quedan de nuevo fuera hasta que se fije otra.
- Fijarla, cambiarla o borrarla termina todas las sesiones abiertas; los demás ordenadores deben volver a iniciar sesión.`,
    fr: `Le mot de passe protège l’accès depuis d’autres machines ; la machine elle-même ne le demande jamais. Le premier mot de passe ne peut être défini que sur la machine elle-même, car les autres machines ne peuvent pas entrer sans lui. Ensuite, tout opérateur connecté peut le changer.

- **Définir ou changer** : saisir un nouveau mot de passe. Il n’est enregistré que sous forme de dérivation de clé (PBKDF2), jamais en clair.
- **Effacer** (un mot de passe vide) : les autres machines sont à nouveau exclues jusqu’à ce qu’un nouveau soit défini.
- Chaque définition, changement ou effacement met fin à toutes les sessions ouvertes ; les autres machines doivent se reconnecter.`,
    it: `La password protegge l’accesso da altri computer; al computer stesso non viene mai chiesta. La prima password si può impostare solo sul computer stesso, perché gli altri senza password non possono entrare. Dopo, qualsiasi operatore che ha effettuato l’accesso può cambiarla.

- **Imposta o cambia**: inserire una nuova password. Viene salvata solo come derivazione di chiave (PBKDF2), mai in chiaro.
- **Cancella** (una password vuota): gli altri computer restano di nuovo esclusi finché non se ne imposta una nuova.
- Ogni impostazione, modifica o cancellazione chiude tutti gli accessi in corso; gli altri computer devono accedere di nuovo.`,
    nl: `Het wachtwoord beschermt de toegang vanaf andere computers; de computer zelf vraagt er nooit om. Het eerste wachtwoord kan alleen op de computer zelf worden ingesteld, want andere computers komen zonder wachtwoord helemaal niet binnen. Daarna kan elke aangemelde bediener het wijzigen.

- **Instellen of wijzigen**: een nieuw wachtwoord invoeren. Het wordt alleen als sleutelafleiding (PBKDF2) bewaard, nooit als leesbare tekst.
- **Wissen** (een leeg wachtwoord): andere computers zijn dan weer buitengesloten tot er een nieuw is ingesteld.
- Elke keer instellen, wijzigen of wissen beëindigt alle bestaande aanmeldingen; andere computers moeten zich opnieuw aanmelden.`,
    pt: `A palavra-passe protege o acesso a partir de outros computadores; o próprio computador nunca a pede. A primeira palavra-passe só pode ser definida no próprio computador, porque os outros não conseguem entrar sem ela. Depois, qualquer operador com sessão iniciada pode alterá-la.

- **Definir ou alterar**: introduzir uma nova palavra-passe. É guardada apenas como derivação de chave (PBKDF2), nunca em texto simples.
- **Apagar** (uma palavra-passe vazia): os outros computadores ficam de novo de fora até ser definida outra.
- Cada definição, alteração ou remoção termina todas as sessões abertas; os outros computadores têm de voltar a iniciar sessão.`,
  },
};
