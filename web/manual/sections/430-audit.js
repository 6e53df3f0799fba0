// The list of recent changes.
export default {
  id: 'audit',
  order: 430,
  parent: null,
  panel: 'audit',
  title: { de: 'Änderungsliste', en: 'Audit list', es: 'Lista de cambios', fr: 'Journal des modifications', it: 'Elenco delle modifiche', nl: 'Wijzigingslijst', pt: 'Lista de alterações' },
  body: {
    de: `Die Änderungsliste zeigt die letzten Änderungen, die neueste zuerst: Zeit (UTC), wer sie vorgenommen hat, die Art (etwa ein Parameter, die Kettenreihenfolge oder ein angewandtes Preset), was geändert wurde, alter und neuer Wert und woher die Änderung kam. Sie wird im Dienst gespeichert und ist für jeden Browser dieselbe.`,
    en: `The audit list shows the latest changes, newest first: the time (UTC), who made it, the kind (such as a parameter, the chain order or an applied preset), what changed, the old and the new value and where the change came from. It is kept by the service and is the same for every browser.`,
    es: `La lista de cambios muestra los últimos cambios, el más reciente primero: la hora (UTC), quién lo hizo, el tipo (por ejemplo un parámetro, el orden de la cadena o un preset aplicado), qué cambió, el valor anterior y el nuevo y de dónde vino el cambio. La guarda el servicio y es la misma para todos los navegadores.`,
    fr: `Le journal des modifications montre les dernières modifications, la plus récente en premier : l’heure (UTC), qui l’a faite, le type (par exemple un paramètre, l’ordre de la chaîne ou un preset appliqué), ce qui a changé, l’ancienne et la nouvelle valeur et l’origine de la modification. Il est conservé par le service et identique pour tous les navigateurs.`,
    it: `L’elenco delle modifiche mostra le ultime modifiche, la più recente per prima: l’ora (UTC), chi l’ha fatta, il tipo (per esempio un parametro, l’ordine della catena o un preset applicato), cosa è cambiato, il valore vecchio e quello nuovo e da dove è arrivata la modifica. È conservato dal servizio ed è uguale per ogni browser.`,
    nl: `De wijzigingslijst toont de laatste wijzigingen, de nieuwste eerst: de tijd (UTC), wie ze maakte, de soort (zoals een parameter, de ketenvolgorde of een toegepast preset), wat er veranderde, de oude en de nieuwe waarde en waar de wijziging vandaan kwam. De dienst bewaart haar en ze is voor elke browser dezelfde.`,
    pt: `A lista de alterações mostra as últimas alterações, a mais recente primeiro: a hora (UTC), quem a fez, o tipo (por exemplo um parâmetro, a ordem da cadeia ou um preset aplicado), o que mudou, o valor antigo e o novo e de onde veio a alteração. É guardada pelo serviço e é a mesma para todos os navegadores.`,
  },
};
