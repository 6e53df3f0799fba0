// Every meter of the overview and what it measures, and the loudness reset.
export default {
  id: 'meters',
  order: 200,
  parent: null,
  panel: 'meters',
  title: { de: 'Messung', en: 'Meters', es: 'Medidores', fr: 'Mesures', it: 'Misure', nl: 'Meters', pt: 'Medidores' },
  body: {
    de: `Die Messung zeigt etwa 20-mal pro Sekunde den Zustand des Prozessors. Die Balken zeigen jeweils den Extremwert seit der letzten Anzeige.

- **Sample-Spitzen**: Spitzenpegel von Eingang und Ausgang, links und rechts, in dBFS. Darunter die Samples, die der Ausgang in den letzten 2 Sekunden bei Vollaussteuerung (±1,0) kappen musste, rot markiert: Ein Ausgang bei 0 dBFS ist dann kein sauberer Spitzenwert, sondern beschnittenes Programm (etwa ohne Limiter oder bei Bypass).
- **Lautheit**: momentane und integrierte Lautheit (EBU R128) von Eingang und Ausgang in LUFS, dazu ein Verlauf der letzten 10 Minuten. Der Eingang wird nach den Restaurierungsstufen gemessen.
- **Pegelregelung**: Korrektur und Anhebung der R128-Pegelregelung und die geregelte momentane Lautheit.
- **Korrelation**: Phasenkorrelation von Eingang und Ausgang (−1 bis +1) und die wirksame Stereobreite.
- **Goniometer**: links gegen rechts des Ausgangs als Spur.
- **Spektren**: Eingang und Ausgang in 60 Bändern von 20 Hz bis 20 kHz.
- **Limiter**: Reduktion des Limiters und seine Eingangsspitze (True Peak, solange er überabtastet); Eingangs- und Ausgangsspitze und Reduktion des Soft-Clippers; Reparaturen des De-Clippers.
- **Reduktion und Sidechain je Stufe**: Pegelreduktion in dB und Sidechain-Pegel von Expander, De-Esser, dynamischem Equalizer, Multiband-, Mid/Side- und Glue-Kompressor; Reduktion je Band der Rauschminderung; Korrekturen der 9-Band-AGC und des automatischen Equalizers; Anhebung der natürlichen Dynamik; Werte der Bassstufen, des Exciters, der Höhenrestaurierung (gefundene Bandbreitengrenze) und des Phasenrotators.

Eine ausgeschaltete Stufe zeigt keine Reduktion. **Reset loudness** startet die momentane und die integrierte Lautheitsmessung von Eingang und Ausgang neu, ohne den Ton zu unterbrechen; auch die R128-Pegelregelung beginnt neu zu messen.`,
    en: `The meters show the state of the processor about 20 times a second. Each bar shows the extreme since the previous update.

- **Sample peaks**: peak levels of input and output, left and right, in dBFS. Below them the samples the output had to cut at full scale (±1.0) in the last 2 seconds, marked red: an output at 0 dBFS is then no clean peak but clipped programme (with the limiter off or bypassed, say).
- **Loudness**: momentary and integrated loudness (EBU R128) of input and output in LUFS, with a history of the last 10 minutes. The input is measured after the restoration stages.
- **Leveller**: trim and boost of the R128 leveller and the levelled momentary loudness.
- **Correlation**: phase correlation of input and output (−1 to +1) and the effective stereo width.
- **Goniometer**: left against right of the output as a trace.
- **Spectra**: input and output in 60 bands from 20 Hz to 20 kHz.
- **Limiter**: the limiter's reduction and its input peak (true peak while it oversamples); input peak, output peak and reduction of the soft clipper; repairs of the de-clipper.
- **Reduction and side-chain per stage**: gain reduction in dB and side-chain level of the expander, de-esser, dynamic equaliser, multiband, mid/side and glue compressors; reduction per band of the de-hisser; trims of the nine-band AGC and the automatic equaliser; boost of natural dynamics; readings of the bass stages, the exciter, the high-frequency restoration (bandwidth edge found) and the phase rotator.

A stage that is off shows no reduction. **Reset loudness** restarts the momentary and integrated loudness measurements of input and output without interrupting the audio; the R128 leveller starts measuring afresh too.`,
    es: `Los medidores muestran el estado del procesador unas 20 veces por segundo. Cada barra muestra el extremo desde la actualización anterior.

- **Picos de muestra**: niveles de pico de entrada y salida, izquierda y derecha, en dBFS. Debajo, las muestras que la salida tuvo que recortar a fondo de escala (±1,0) en los últimos 2 segundos, marcadas en rojo: una salida a 0 dBFS no es entonces un pico limpio sino programa recortado (por ejemplo sin limitador o en bypass).
- **Sonoridad**: sonoridad momentánea e integrada (EBU R128) de entrada y salida en LUFS, con un historial de los últimos 10 minutos. La entrada se mide después de las etapas de restauración.
- **Nivelador**: corrección y refuerzo del nivelador R128 y la sonoridad momentánea nivelada.
- **Correlación**: correlación de fase de entrada y salida (−1 a +1) y la anchura estéreo efectiva.
- **Goniómetro**: izquierda frente a derecha de la salida como trazo.
- **Espectros**: entrada y salida en 60 bandas de 20 Hz a 20 kHz.
- **Limitador**: reducción del limitador y su pico de entrada (pico real mientras sobremuestrea); pico de entrada, pico de salida y reducción del soft clipper; reparaciones del des-clipper.
- **Reducción y cadena lateral por etapa**: reducción de ganancia en dB y nivel de cadena lateral del expansor, de-esser, ecualizador dinámico y compresores multibanda, mid/side y glue; reducción por banda del reductor de soplido; correcciones del AGC de nueve bandas y del ecualizador automático; refuerzo de la dinámica natural; lecturas de las etapas de graves, del excitador, de la restauración de agudos (límite de ancho de banda hallado) y del rotador de fase.

Una etapa desactivada no muestra reducción. **Reset loudness** reinicia las medidas de sonoridad momentánea e integrada de entrada y salida sin interrumpir el audio; el nivelador R128 también vuelve a medir desde cero.`,
    fr: `Les mesures montrent l’état du processeur environ 20 fois par seconde. Chaque barre montre l’extrême depuis la mise à jour précédente.

- **Crêtes d’échantillon** : niveaux crête de l’entrée et de la sortie, gauche et droite, en dBFS. En dessous, les échantillons que la sortie a dû écrêter à pleine échelle (±1,0) au cours des 2 dernières secondes, marqués en rouge : une sortie à 0 dBFS n’est alors pas une crête propre mais un programme écrêté (limiteur coupé ou bypass, par exemple).
- **Sonie** : sonie momentanée et intégrée (EBU R128) de l’entrée et de la sortie en LUFS, avec un historique des 10 dernières minutes. L’entrée est mesurée après les étages de restauration.
- **Niveleur** : correction et rehaussement du niveleur R128 et la sonie momentanée nivelée.
- **Corrélation** : corrélation de phase de l’entrée et de la sortie (−1 à +1) et la largeur stéréo effective.
- **Goniomètre** : gauche contre droite de la sortie sous forme de tracé.
- **Spectres** : entrée et sortie en 60 bandes de 20 Hz à 20 kHz.
- **Limiteur** : réduction du limiteur et sa crête d’entrée (crête vraie pendant le suréchantillonnage) ; crête d’entrée, crête de sortie et réduction du soft clipper ; réparations du déclipper.
- **Réduction et chaîne latérale par étage** : réduction de gain en dB et niveau de chaîne latérale de l’expandeur, du de-esser, de l’égaliseur dynamique et des compresseurs multibande, mid/side et glue ; réduction par bande du réducteur de souffle ; corrections de l’AGC à neuf bandes et de l’égaliseur automatique ; rehaussement de la dynamique naturelle ; valeurs des étages de basses, de l’exciteur, de la restauration des aigus (limite de bande passante trouvée) et du rotateur de phase.

Un étage désactivé n’affiche aucune réduction. **Reset loudness** relance les mesures de sonie momentanée et intégrée de l’entrée et de la sortie sans interrompre l’audio ; le niveleur R128 recommence aussi à mesurer.`,
    it: `Le misure mostrano lo stato del processore circa 20 volte al secondo. Ogni barra mostra l’estremo dall’aggiornamento precedente.

- **Picchi di campione**: livelli di picco di ingresso e uscita, sinistra e destra, in dBFS. Sotto, i campioni che l’uscita ha dovuto tagliare al fondo scala (±1,0) negli ultimi 2 secondi, segnati in rosso: un’uscita a 0 dBFS non è allora un picco pulito ma programma tagliato (per esempio senza limitatore o in bypass).
- **Loudness**: loudness momentanea e integrata (EBU R128) di ingresso e uscita in LUFS, con uno storico degli ultimi 10 minuti. L’ingresso è misurato dopo gli stadi di restauro.
- **Livellatore**: correzione e spinta del livellatore R128 e la loudness momentanea livellata.
- **Correlazione**: correlazione di fase di ingresso e uscita (da −1 a +1) e l’ampiezza stereo effettiva.
- **Goniometro**: sinistra contro destra dell’uscita come traccia.
- **Spettri**: ingresso e uscita in 60 bande da 20 Hz a 20 kHz.
- **Limitatore**: riduzione del limitatore e il suo picco d’ingresso (true peak mentre sovracampiona); picco d’ingresso, picco d’uscita e riduzione del soft clipper; riparazioni del de-clipper.
- **Riduzione e side-chain per stadio**: riduzione di guadagno in dB e livello di side-chain di expander, de-esser, equalizzatore dinamico e compressori multibanda, mid/side e glue; riduzione per banda della riduzione del fruscio; correzioni dell’AGC a nove bande e dell’equalizzatore automatico; spinta della dinamica naturale; letture degli stadi dei bassi, dell’exciter, del restauro degli acuti (limite di banda trovato) e del rotatore di fase.

Uno stadio spento non mostra riduzione. **Reset loudness** fa ripartire le misure di loudness momentanea e integrata di ingresso e uscita senza interrompere l’audio; anche il livellatore R128 ricomincia a misurare.`,
    nl: `De meters tonen ongeveer 20 keer per seconde de toestand van de processor. Elke balk toont het uiterste sinds de vorige bijwerking.

- **Samplepieken**: piekniveaus van in- en uitgang, links en rechts, in dBFS. Daaronder de samples die de uitgang de laatste 2 seconden op volle schaal (±1,0) moest afkappen, rood gemarkeerd: een uitgang op 0 dBFS is dan geen schone piek maar afgekapt programma (bijvoorbeeld zonder limiter of in bypass).
- **Luidheid**: momentane en geïntegreerde luidheid (EBU R128) van in- en uitgang in LUFS, met een verloop over de laatste 10 minuten. De ingang wordt gemeten na de restauratietrappen.
- **Niveauregelaar**: correctie en verhoging van de R128-niveauregelaar en de geregelde momentane luidheid.
- **Correlatie**: fasecorrelatie van in- en uitgang (−1 tot +1) en de werkelijke stereobreedte.
- **Goniometer**: links tegen rechts van de uitgang als spoor.
- **Spectra**: in- en uitgang in 60 banden van 20 Hz tot 20 kHz.
- **Limiter**: reductie van de limiter en zijn ingangspiek (true peak zolang hij overbemonstert); ingangspiek, uitgangspiek en reductie van de softclipper; reparaties van de declipper.
- **Reductie en sidechain per trap**: versterkingsreductie in dB en sidechainniveau van expander, de-esser, dynamische equalizer en multiband-, mid/side- en gluecompressor; reductie per band van de ruisonderdrukking; correcties van de negenbands-AGC en de automatische equalizer; verhoging door natuurlijke dynamiek; waarden van de bastrappen, de exciter, het hoogherstel (gevonden bandbreedtegrens) en de faserotator.

Een trap die uit staat toont geen reductie. **Reset loudness** start de momentane en geïntegreerde luidheidsmeting van in- en uitgang opnieuw zonder het geluid te onderbreken; ook de R128-niveauregelaar begint opnieuw te meten.`,
    pt: `Os medidores mostram o estado do processador cerca de 20 vezes por segundo. Cada barra mostra o extremo desde a atualização anterior.

- **Picos de amostra**: níveis de pico da entrada e da saída, esquerda e direita, em dBFS. Por baixo, as amostras que a saída teve de cortar no fundo de escala (±1,0) nos últimos 2 segundos, marcadas a vermelho: uma saída a 0 dBFS não é então um pico limpo mas programa cortado (por exemplo sem limitador ou em bypass).
- **Loudness**: loudness momentânea e integrada (EBU R128) da entrada e da saída em LUFS, com um histórico dos últimos 10 minutos. A entrada é medida depois dos estágios de restauro.
- **Nivelador**: correção e reforço do nivelador R128 e a loudness momentânea nivelada.
- **Correlação**: correlação de fase da entrada e da saída (−1 a +1) e a largura estéreo efetiva.
- **Goniómetro**: esquerda contra direita da saída como traço.
- **Espectros**: entrada e saída em 60 bandas de 20 Hz a 20 kHz.
- **Limitador**: redução do limitador e o seu pico de entrada (pico real enquanto sobreamostra); pico de entrada, pico de saída e redução do soft clipper; reparações do de-clipper.
- **Redução e cadeia lateral por estágio**: redução de ganho em dB e nível de cadeia lateral do expansor, de-esser, equalizador dinâmico e compressores multibanda, mid/side e glue; redução por banda da redução de ruído; correções do AGC de nove bandas e do equalizador automático; reforço da dinâmica natural; leituras dos estágios de graves, do excitador, do restauro de agudos (limite de largura de banda encontrado) e do rotador de fase.

Um estágio desligado não mostra redução. **Reset loudness** reinicia as medições de loudness momentânea e integrada da entrada e da saída sem interromper o áudio; o nivelador R128 também volta a medir de novo.`,
  },
};
