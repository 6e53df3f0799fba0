// The stage panels' own texts (the stages' and parameters' names and meanings are in params.js), and the
// solo banner that every tab shows.
const L = (de, en, es, fr, it, nl, pt) => ({ de, en, es, fr, it, nl, pt });

export default {
  'stages.switch': L('Stufe ein', 'Stage on', 'Etapa activa', 'Étage actif', 'Stadio attivo', 'Trap aan', 'Estágio ligado'),
  'stages.on': L('Ein', 'On', 'Sí', 'Oui', 'Sì', 'Aan', 'Sim'),
  'stages.off': L('Aus', 'Off', 'No', 'Non', 'No', 'Uit', 'Não'),
  'stages.yes': L('ja', 'yes', 'sí', 'oui', 'sì', 'ja', 'sim'),
  'stages.no': L('nein', 'no', 'no', 'non', 'no', 'nee', 'não'),
  'stages.revert': L('Auf Preset zurücksetzen', 'Revert to preset', 'Volver al preset', 'Revenir au préréglage', 'Torna al preset', 'Terug naar preset', 'Voltar ao preset'),
  'stages.revert.help': L('Setzt diese Stufe auf die Werte des aktiven Presets zurück.', 'Puts this stage back to what the active preset says.',
    'Devuelve esta etapa a los valores del preset activo.', 'Remet cet étage aux valeurs du préréglage actif.',
    'Riporta questo stadio ai valori del preset attivo.', 'Zet deze trap terug op de waarden van de actieve preset.',
    'Repõe este estágio nos valores do preset ativo.'),
  'stages.learn': L('Lernen', 'Learn', 'Aprender', 'Apprendre', 'Impara', 'Leren', 'Aprender'),
  'stages.learn.help': L('Übernimmt die gemessene Klangbalance als neue Zielkurve.', 'Takes the measured balance as the new target curve.',
    'Toma el balance medido como nueva curva objetivo.', 'Prend l’équilibre mesuré comme nouvelle courbe cible.',
    'Adotta il bilanciamento misurato come nuova curva obiettivo.', 'Neemt de gemeten balans over als nieuwe doelcurve.',
    'Adota o equilíbrio medido como nova curva alvo.'),
  'stages.numbered': L('{name} {n}', '{name} {n}', '{name} {n}', '{name} {n}', '{name} {n}', '{name} {n}', '{name} {n}'),
  'stages.splits': L('Trennfrequenzen', 'Crossover frequencies', 'Frecuencias de cruce', 'Fréquences de coupure', 'Frequenze di incrocio', 'Scheidingsfrequenties', 'Frequências de cruzamento'),
  'stages.band': L('Band {n}', 'Band {n}', 'Banda {n}', 'Bande {n}', 'Banda {n}', 'Band {n}', 'Banda {n}'),
  'stages.solo': L('Solo', 'Solo', 'Solo', 'Solo', 'Solo', 'Solo', 'Solo'),
  'stages.solo.band': L('Band {n} solo hören', 'Solo band {n}', 'Escuchar solo la banda {n}', 'Écouter la bande {n} seule', 'Ascolta solo la banda {n}', 'Band {n} solo beluisteren', 'Ouvir só a banda {n}'),
  'stages.meters': L('Messwerte dieser Stufe', 'This stage’s meters', 'Medidores de esta etapa', 'Mesures de cet étage', 'Misure di questo stadio', 'Meters van deze trap', 'Medidores deste estágio'),
  'stages.entry': L('{name}, Eingabe in {unit}', '{name}, entry in {unit}', '{name}, entrada en {unit}', '{name}, saisie en {unit}', '{name}, inserimento in {unit}', '{name}, invoer in {unit}', '{name}, entrada em {unit}'),
  'solo.banner': L('Auf Sendung: Solo – {list}', 'On air: solo – {list}', 'En antena: solo – {list}', 'À l’antenne : solo – {list}', 'In onda: solo – {list}', 'Op de uitzending: solo – {list}', 'No ar: solo – {list}'),
  'solo.item': L('{stage}, Band {band}', '{stage}, band {band}', '{stage}, banda {band}', '{stage}, bande {band}', '{stage}, banda {band}', '{stage}, band {band}', '{stage}, banda {band}'),
};
