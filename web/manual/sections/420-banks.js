// The three banks, A/B, the modified flag and the master bypass.
export default {
  id: 'banks',
  order: 420,
  parent: null,
  panel: 'banks',
  title: { de: 'Bänke, A/B und Bypass', en: 'Banks, A/B and bypass', es: 'Bancos, A/B y bypass', fr: 'Banques, A/B et bypass', it: 'Banchi, A/B e bypass', nl: 'Banken, A/B en bypass', pt: 'Bancos, A/B e bypass' },
  body: {
    de: `Es gibt drei Bänke: \`music\`, \`speech\` und \`temp\`. Jede hält einen vollständigen Satz aller Parameter samt Kettenreihenfolge. Eine Bank ist aktiv; jede Änderung wird kurz danach in sie geschrieben, sie überdauert also einen Neustart des Dienstes.

- **Umschalten**: Der aktuelle Zustand wird in die bisherige Bank gespeichert, dann wird die gewählte Bank geladen. Läuft der Ton, wird auf einer Blockgrenze weich übergeblendet. Eine noch leere Bank beginnt als Kopie des aktuellen Zustands.
- **A/B**: A ist die Bank \`music\`, B die Bank \`speech\`. **Speichern nach A** oder **nach B** legt den aktuellen Zustand in diese Bank und macht sie aktiv, ohne dass sich der Ton ändert.
- **Kopieren** überträgt eine Bank in eine andere, wahlweise mit anschließendem Umschalten.
- **Verändert**: Jede Bank merkt sich, aus welchem Preset sie stammt. Die erste Parameteränderung nach dem Laden eines Presets markiert sie als verändert; das Anwenden oder Speichern eines Presets hebt die Markierung auf.

**Master-Bypass** schaltet alle Stufen auf einmal aus, ohne ihre Einstellungen zu ändern, weich übergeblendet. Solange er an ist, zeigt jede geöffnete Seite den Hinweis "Master bypass is on: every stage is off"; er bleibt auch über einen Neustart des Dienstes erhalten.`,
    en: `There are three banks: \`music\`, \`speech\` and \`temp\`. Each holds a full set of every parameter with the chain order. One bank is active; every change is written into it shortly after, so it outlives a restart of the service.

- **Switch**: the current state is stored into the bank you leave, then the chosen bank is loaded. While audio runs, the switch crossfades on a block boundary. A bank that is still empty starts as a copy of the current state.
- **A/B**: A is the \`music\` bank, B the \`speech\` bank. **Store to A** or **to B** puts the current state into that bank and makes it active, without changing the sound.
- **Copy** transfers one bank into another, optionally switching to it afterwards.
- **Modified**: every bank remembers which preset it came from. The first parameter change after a preset was loaded marks it as modified; applying or saving a preset clears the mark.

**Master bypass** switches every stage off at once without changing its settings, with a crossfade. While it is on, every open page shows the note "Master bypass is on: every stage is off"; it is kept across a restart of the service.`,
    es: `Hay tres bancos: \`music\`, \`speech\` y \`temp\`. Cada uno guarda un juego completo de todos los parámetros con el orden de la cadena. Un banco está activo; cada cambio se escribe en él poco después, de modo que sobrevive a un reinicio del servicio.

- **Cambiar**: el estado actual se guarda en el banco que se deja y luego se carga el banco elegido. Mientras suena el audio, el cambio se funde en un límite de bloque. Un banco aún vacío empieza como copia del estado actual.
- **A/B**: A es el banco \`music\`, B el banco \`speech\`. **Guardar en A** o **en B** pone el estado actual en ese banco y lo activa, sin cambiar el sonido.
- **Copiar** pasa un banco a otro, con la opción de cambiar a él después.
- **Modificado**: cada banco recuerda de qué preset procede. El primer cambio de parámetro tras cargar un preset lo marca como modificado; aplicar o guardar un preset quita la marca.

**Bypass maestro** desactiva todas las etapas a la vez sin cambiar sus ajustes, con un fundido. Mientras está activo, todas las páginas abiertas muestran el aviso "Master bypass is on: every stage is off"; se mantiene tras un reinicio del servicio.`,
    fr: `Il existe trois banques : \`music\`, \`speech\` et \`temp\`. Chacune contient un jeu complet de tous les paramètres avec l’ordre de la chaîne. Une banque est active ; chaque modification y est écrite peu après, elle survit donc à un redémarrage du service.

- **Basculer** : l’état actuel est enregistré dans la banque quittée, puis la banque choisie est chargée. Pendant que l’audio tourne, le basculement se fait en fondu sur une limite de bloc. Une banque encore vide commence comme copie de l’état actuel.
- **A/B** : A est la banque \`music\`, B la banque \`speech\`. **Enregistrer dans A** ou **dans B** place l’état actuel dans cette banque et la rend active, sans changer le son.
- **Copier** transfère une banque dans une autre, en basculant ensuite si on le souhaite.
- **Modifiée** : chaque banque retient le preset dont elle provient. La première modification de paramètre après le chargement d’un preset la marque comme modifiée ; appliquer ou enregistrer un preset efface la marque.

**Bypass général** désactive tous les étages d’un coup sans changer leurs réglages, avec un fondu. Tant qu’il est actif, chaque page ouverte affiche la note "Master bypass is on: every stage is off" ; il est conservé après un redémarrage du service.`,
    it: `Ci sono tre banchi: \`music\`, \`speech\` e \`temp\`. Ognuno contiene un insieme completo di tutti i parametri con l’ordine della catena. Un banco è attivo; ogni modifica vi viene scritta poco dopo, quindi sopravvive a un riavvio del servizio.

- **Cambia**: lo stato attuale viene salvato nel banco che si lascia, poi viene caricato il banco scelto. Mentre l’audio scorre, il cambio avviene in dissolvenza su un confine di blocco. Un banco ancora vuoto parte come copia dello stato attuale.
- **A/B**: A è il banco \`music\`, B il banco \`speech\`. **Salva in A** o **in B** mette lo stato attuale in quel banco e lo rende attivo, senza cambiare il suono.
- **Copia** trasferisce un banco in un altro, con la possibilità di passarvi subito dopo.
- **Modificato**: ogni banco ricorda da quale preset proviene. La prima modifica di un parametro dopo il caricamento di un preset lo segna come modificato; applicare o salvare un preset toglie il segno.

**Bypass generale** spegne tutti gli stadi insieme senza cambiarne le impostazioni, con una dissolvenza. Finché è attivo, ogni pagina aperta mostra l’avviso "Master bypass is on: every stage is off"; resta attivo anche dopo un riavvio del servizio.`,
    nl: `Er zijn drie banken: \`music\`, \`speech\` en \`temp\`. Elke bank bevat een volledige set van alle parameters met de ketenvolgorde. Eén bank is actief; elke wijziging wordt er kort daarna in geschreven, zodat ze een herstart van de dienst overleeft.

- **Wisselen**: de huidige stand wordt opgeslagen in de bank die je verlaat, daarna wordt de gekozen bank geladen. Terwijl het geluid loopt, wordt op een blokgrens overgevloeid. Een bank die nog leeg is, begint als kopie van de huidige stand.
- **A/B**: A is de bank \`music\`, B de bank \`speech\`. **Opslaan in A** of **in B** zet de huidige stand in die bank en maakt haar actief, zonder dat het geluid verandert.
- **Kopiëren** zet een bank over naar een andere, desgewenst met aansluitend wisselen.
- **Gewijzigd**: elke bank onthoudt uit welk preset ze komt. De eerste parameterwijziging na het laden van een preset markeert haar als gewijzigd; een preset toepassen of opslaan haalt de markering weg.

**Masterbypass** zet alle trappen in één keer uit zonder hun instellingen te wijzigen, met een overgang. Zolang hij aan staat, toont elke open pagina de melding "Master bypass is on: every stage is off"; hij blijft bewaard na een herstart van de dienst.`,
    pt: `Há três bancos: \`music\`, \`speech\` e \`temp\`. Cada um guarda um conjunto completo de todos os parâmetros com a ordem da cadeia. Um banco está ativo; cada alteração é escrita nele pouco depois, pelo que sobrevive a um reinício do serviço.

- **Mudar**: o estado atual é guardado no banco que se deixa e depois é carregado o banco escolhido. Com o áudio a correr, a mudança faz-se com transição num limite de bloco. Um banco ainda vazio começa como cópia do estado atual.
- **A/B**: A é o banco \`music\`, B o banco \`speech\`. **Guardar em A** ou **em B** põe o estado atual nesse banco e torna-o ativo, sem alterar o som.
- **Copiar** transfere um banco para outro, com a opção de mudar para ele a seguir.
- **Modificado**: cada banco lembra-se do preset de onde veio. A primeira alteração de parâmetro depois de carregar um preset marca-o como modificado; aplicar ou guardar um preset retira a marca.

**Bypass geral** desliga todos os estágios de uma vez sem alterar as suas definições, com uma transição. Enquanto estiver ligado, todas as páginas abertas mostram o aviso "Master bypass is on: every stage is off"; mantém-se depois de um reinício do serviço.`,
  },
};
