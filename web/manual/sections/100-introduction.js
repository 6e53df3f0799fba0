// What the processor does and the road the signal takes through it.
export default {
  id: 'introduction',
  order: 100,
  parent: null,
  panel: null,
  title: { de: 'Was Vantorel tut', en: 'What Vantorel does', es: 'Qué hace Vantorel', fr: 'Ce que fait Vantorel', it: 'Cosa fa Vantorel', nl: 'Wat Vantorel doet', pt: 'O que o Vantorel faz' },
  body: {
    de: `Vantorel ist ein Sendeprozessor: Er nimmt das Programm von einem Audioeingang, führt es durch eine Kette von Bearbeitungsstufen und gibt das Ergebnis an einem Audioausgang aus. Bedient wird er aus dem Browser; dieses Handbuch beschreibt jeden Bereich der Oberfläche.

Der Signalweg hat drei Teile:
- **Fester Anfang** (Restaurierung): Subsonic-Filter mit optionalem Tiefpass, Brummentferner, De-Clipper, Rauschminderung. Diese Reihenfolge ist fest.
- **Verschiebbare Mitte**: Höhenrestaurierung, Phasenrotator, R128-Pegelregelung, Expander, De-Esser, natürliche Dynamik, 9-Band-AGC, automatischer und dynamischer Equalizer, Stereobreite, drei Bassstufen, Multiband-, Mid/Side- und Glue-Kompressor, Equalizer, Exciter sowie acht Plug-in-Plätze (\`vst1\` am Anfang der Mitte, \`vst2\` bis \`vst8\` an ihrem Ende). Die Reihenfolge der Mitte lässt sich ändern, siehe [Kettenreihenfolge](#chain).
- **Festes Ende**: Soft-Clipper und True-Peak-Limiter mit Vorausschau, immer zuletzt.

\`bassmono\` (Bass-Mono) ist an \`stereo\` gebunden: Es läuft immer direkt nach der Stereobreite und wandert mit ihr. Jede Stufe ist einzeln ein- und ausschaltbar; eine ausgeschaltete Stufe lässt das Signal unverändert durch.`,
    en: `Vantorel is a broadcast processor: it takes the programme from an audio input, passes it through a chain of processing stages and plays the result out through an audio output. You operate it from a browser; this manual describes every part of that page.

The signal path has three parts:
- **Fixed head** (restoration): subsonic filter with an optional low-pass, de-hum, de-clip, de-hiss. This order never changes.
- **Reorderable middle**: high-frequency restoration, phase rotator, R128 leveller, expander, de-esser, natural dynamics, nine-band AGC, automatic and dynamic equaliser, stereo width, three bass stages, multiband, mid/side and glue compressors, equaliser, exciter, and eight plug-in slots (\`vst1\` at the start of the middle, \`vst2\` to \`vst8\` at its end). You can change the order of the middle, see [Chain order](#chain).
- **Fixed tail**: soft clipper and look-ahead true-peak limiter, always last.

\`bassmono\` (bass mono) is bound to \`stereo\`: it always runs directly after the stereo width stage and moves with it. Every stage can be switched on and off on its own; a stage that is off passes the signal unchanged.`,
    es: `Vantorel es un procesador de emisión: toma el programa de una entrada de audio, lo pasa por una cadena de etapas de procesado y entrega el resultado por una salida de audio. Se maneja desde el navegador; este manual describe cada parte de la página.

El recorrido de la señal tiene tres partes:
- **Inicio fijo** (restauración): filtro subsónico con paso bajo opcional, eliminador de zumbido, des-clipper, reductor de soplido. Este orden no cambia.
- **Centro reordenable**: restauración de agudos, rotador de fase, nivelador R128, expansor, de-esser, dinámica natural, AGC de nueve bandas, ecualizador automático y dinámico, anchura estéreo, tres etapas de graves, compresores multibanda, mid/side y glue, ecualizador, excitador y ocho ranuras de plug-in (\`vst1\` al principio del centro, \`vst2\` a \`vst8\` al final). El orden del centro se puede cambiar, véase [Orden de la cadena](#chain).
- **Final fijo**: soft clipper y limitador de pico real con anticipación, siempre al final.

\`bassmono\` (graves mono) va unido a \`stereo\`: siempre se ejecuta justo después de la anchura estéreo y se mueve con ella. Cada etapa se activa y desactiva por separado; una etapa desactivada deja pasar la señal sin cambios.`,
    fr: `Vantorel est un processeur de diffusion : il prend le programme sur une entrée audio, le fait passer par une chaîne d’étages de traitement et restitue le résultat sur une sortie audio. Il se pilote depuis un navigateur ; ce manuel décrit chaque partie de la page.

Le trajet du signal comporte trois parties :
- **Tête fixe** (restauration) : filtre subsonique avec passe-bas optionnel, anti-ronflement, déclipper, réducteur de souffle. Cet ordre ne change jamais.
- **Milieu réordonnable** : restauration des aigus, rotateur de phase, niveleur R128, expandeur, de-esser, dynamique naturelle, AGC à neuf bandes, égaliseur automatique et dynamique, largeur stéréo, trois étages de basses, compresseurs multibande, mid/side et glue, égaliseur, exciteur, et huit emplacements de plug-in (\`vst1\` au début du milieu, \`vst2\` à \`vst8\` à la fin). L’ordre du milieu peut être modifié, voir [Ordre de la chaîne](#chain).
- **Queue fixe** : soft clipper et limiteur de crête vraie à anticipation, toujours en dernier.

\`bassmono\` (basses mono) est lié à \`stereo\` : il suit toujours directement l’étage de largeur stéréo et se déplace avec lui. Chaque étage s’active et se désactive séparément ; un étage désactivé laisse passer le signal tel quel.`,
    it: `Vantorel è un processore per la messa in onda: prende il programma da un ingresso audio, lo fa passare attraverso una catena di stadi di elaborazione e restituisce il risultato su un’uscita audio. Si comanda dal browser; questo manuale descrive ogni parte della pagina.

Il percorso del segnale ha tre parti:
- **Testa fissa** (restauro): filtro subsonico con passa-basso opzionale, eliminazione del ronzio, de-clipper, riduzione del fruscio. Quest’ordine non cambia mai.
- **Parte centrale riordinabile**: restauro degli acuti, rotatore di fase, livellatore R128, expander, de-esser, dinamica naturale, AGC a nove bande, equalizzatore automatico e dinamico, ampiezza stereo, tre stadi per i bassi, compressori multibanda, mid/side e glue, equalizzatore, exciter e otto posti per plug-in (\`vst1\` all’inizio della parte centrale, da \`vst2\` a \`vst8\` alla fine). L’ordine della parte centrale si può cambiare, vedi [Ordine della catena](#chain).
- **Coda fissa**: soft clipper e limitatore true peak con anticipo, sempre per ultimi.

\`bassmono\` (bassi mono) è legato a \`stereo\`: segue sempre subito lo stadio di ampiezza stereo e si sposta con esso. Ogni stadio si attiva e si disattiva da solo; uno stadio spento lascia passare il segnale invariato.`,
    nl: `Vantorel is een omroepprocessor: hij neemt het programma van een audio-ingang, stuurt het door een keten van bewerkingstrappen en geeft het resultaat af op een audio-uitgang. Je bedient hem vanuit de browser; deze handleiding beschrijft elk deel van die pagina.

Het signaalpad heeft drie delen:
- **Vast begin** (restauratie): subsonisch filter met optioneel laagdoorlaatfilter, bromonderdrukking, declipper, ruisonderdrukking. Deze volgorde verandert nooit.
- **Verschuifbaar midden**: hoogherstel, faserotator, R128-niveauregelaar, expander, de-esser, natuurlijke dynamiek, negenbands-AGC, automatische en dynamische equalizer, stereobreedte, drie bastrappen, multiband-, mid/side- en gluecompressor, equalizer, exciter en acht plug-inplaatsen (\`vst1\` aan het begin van het midden, \`vst2\` tot \`vst8\` aan het eind). De volgorde van het midden kun je wijzigen, zie [Ketenvolgorde](#chain).
- **Vast einde**: softclipper en true-peak-limiter met vooruitkijken, altijd als laatste.

\`bassmono\` (bas mono) hoort bij \`stereo\`: het loopt altijd direct na de stereobreedte en verhuist mee. Elke trap is apart aan en uit te zetten; een trap die uit staat laat het signaal ongewijzigd door.`,
    pt: `O Vantorel é um processador de emissão: recebe o programa de uma entrada de áudio, passa-o por uma cadeia de estágios de processamento e envia o resultado para uma saída de áudio. É operado a partir do navegador; este manual descreve cada parte dessa página.

O percurso do sinal tem três partes:
- **Início fixo** (restauro): filtro subsónico com passa-baixo opcional, remoção de zumbido, de-clipper, redução de ruído de fundo. Esta ordem nunca muda.
- **Meio reordenável**: restauro de agudos, rotador de fase, nivelador R128, expansor, de-esser, dinâmica natural, AGC de nove bandas, equalizador automático e dinâmico, largura estéreo, três estágios de graves, compressores multibanda, mid/side e glue, equalizador, excitador e oito posições de plug-in (\`vst1\` no início do meio, \`vst2\` a \`vst8\` no fim). A ordem do meio pode ser alterada, ver [Ordem da cadeia](#chain).
- **Fim fixo**: soft clipper e limitador de pico real com antecipação, sempre no fim.

\`bassmono\` (graves mono) está ligado a \`stereo\`: corre sempre logo a seguir à largura estéreo e move-se com ela. Cada estágio liga-se e desliga-se sozinho; um estágio desligado deixa passar o sinal sem alterações.`,
  },
};
