// The processing order: the head and the tail are fixed, the middle is reordered by dragging a stage
// or, from the keyboard, with Alt+arrows on a focused stage. "bassmono" always runs right after
// "stereo", so the two are one item here. Every move sends the whole order; the service answers every
// tab with the order it normalised, which then replaces ours.
import { t } from '../i18n.js';
import { el } from '../dom.js';
import './processing.css';

// Stages are named as their panels name them (the leveller's chain id is "agc", its panel
// "agc_r128"); "stereo" stands for stereo width and bass mono, which move as one.
const panelTitle = (id) => t(`stage.${id === 'agc' ? 'agc_r128' : id}.title`);
export function stageName(id) {
  if (/^vst\d$/.test(id)) return t('chain.stage.vst', { n: id.slice(3) });
  return id === 'stereo' ? `${panelTitle('stereo')} + ${panelTitle('bassmono')}` : panelTitle(id);
}

export default {
  id: 'chain',
  group: 'processing',
  order: 10,
  title: 'panel.chain',
  create(ctx) {
    let order = [];
    let head = [];
    let tail = [];
    let dragged = null;
    const hint = el('p', { id: 'chain-hint', class: 'hint', text: t('chain.hint') });
    const list = el('ol', { id: 'chain-list', class: 'chain-list', 'aria-label': t('chain.list'), 'aria-describedby': 'chain-hint' });
    const announce = el('p', { id: 'chain-announce', class: 'visually-hidden', role: 'status' });
    // A move the channel could not take is said so here (the list itself stays movable while it is down).
    const note = el('p', { id: 'chain-note', class: 'error', role: 'alert' });
    const restore = el('button', { type: 'button', id: 'chain-restore', class: 'control', text: t('chain.restore') });
    restore.addEventListener('click', () => ctx.send({ type: 'vantorel.chain.order.set', order: [] }, { note }));

    // The movable units in order: "stereo" carries "bassmono".
    const units = () => order.filter((id) => !head.includes(id) && !tail.includes(id) && id !== 'bassmono');
    const expand = (u) => u.flatMap((id) => (id === 'stereo' ? ['stereo', 'bassmono'] : [id]));

    function render(focusId) {
      const middle = units();
      const count = head.length + middle.length + tail.length;
      const items = [];
      const pinned = (id, pos) => el('li', { class: 'chain-item pinned', 'data-stage': id },
        el('span', { class: 'chain-pos', text: String(pos) }), el('span', { text: stageName(id) }),
        el('span', { class: 'mark', text: t('chain.pinned') }));
      head.forEach((id, i) => items.push(pinned(id, i + 1)));
      middle.forEach((id, i) => {
        const pos = head.length + i + 1;
        const item = el('li', { class: 'chain-item', 'data-stage': id, draggable: 'true', tabindex: '-1',
          'aria-label': t('chain.position', { stage: stageName(id), pos, count }) },
        el('span', { class: 'chain-pos', text: String(pos) }), el('span', { text: stageName(id) }));
        items.push(item);
      });
      tail.forEach((id, i) => items.push(pinned(id, head.length + middle.length + i + 1)));
      list.replaceChildren(...items);
      // One tab stop for the whole list; arrows move within it.
      const movable = [...list.querySelectorAll('li[draggable]')];
      const current = movable.find((li) => li.dataset.stage === focusId) || movable[0];
      if (current) current.tabIndex = 0;
      if (focusId && current && current.dataset.stage === focusId) current.focus();
    }

    const focusedStage = () => (list.contains(document.activeElement) ? document.activeElement.dataset.stage : undefined);

    function commit(next, movedId) {
      const previous = order;
      order = [...head, ...expand(next), ...tail];
      if (!ctx.send({ type: 'vantorel.chain.order.set', order }, { note })) order = previous; // channel down: nothing moved
      render(movedId);
      if (order !== previous) {
        const pos = head.length + units().indexOf(movedId) + 1;
        announce.textContent = t('chain.position', { stage: stageName(movedId), pos, count: head.length + units().length + tail.length });
      }
    }

    function move(id, to) {
      const next = units().filter((u) => u !== id);
      next.splice(Math.max(0, Math.min(to, next.length)), 0, id);
      commit(next, id);
    }

    list.addEventListener('keydown', (event) => {
      const item = event.target.closest('li[draggable]');
      if (!item) return;
      const id = item.dataset.stage;
      const middle = units();
      const at = middle.indexOf(id);
      const step = { ArrowUp: -1, ArrowDown: 1 }[event.key];
      const far = { Home: -middle.length, End: middle.length }[event.key];
      if (step === undefined && far === undefined) return;
      event.preventDefault();
      if (event.altKey) {
        const to = Math.max(0, Math.min(middle.length - 1, at + (step ?? far)));
        if (to !== at) move(id, to);
        return;
      }
      const target = Math.max(0, Math.min(middle.length - 1, at + (step ?? far)));
      const next = list.querySelector(`li[data-stage="${middle[target]}"]`);
      item.tabIndex = -1;
      next.tabIndex = 0;
      next.focus();
    });

    // Mouse: drop before or after the stage under the pointer (upper or lower half); a drop on the fixed
    // head or tail lands at the nearest end of the middle.
    const dropIndex = (event) => {
      const item = event.target.closest('li');
      if (!item) return null;
      const id = item.dataset.stage;
      const rest = units().filter((u) => u !== dragged);
      if (head.includes(id)) return 0;
      if (tail.includes(id) || id === undefined) return rest.length;
      const box = item.getBoundingClientRect();
      const index = rest.indexOf(id);
      if (index < 0) return null;
      return event.clientY > box.top + box.height / 2 ? index + 1 : index;
    };
    const clearMarks = () => list.querySelectorAll('.drop-before, .drop-after').forEach((e) => e.classList.remove('drop-before', 'drop-after'));
    list.addEventListener('dragstart', (event) => {
      const item = event.target.closest('li[draggable]');
      if (!item) return;
      dragged = item.dataset.stage;
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', dragged);
      item.classList.add('dragging');
    });
    list.addEventListener('dragover', (event) => {
      if (!dragged) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'move';
      const item = event.target.closest('li');
      clearMarks();
      if (item && item.dataset.stage !== dragged) {
        const box = item.getBoundingClientRect();
        item.classList.add(event.clientY > box.top + box.height / 2 ? 'drop-after' : 'drop-before');
      }
    });
    list.addEventListener('drop', (event) => {
      if (!dragged) return;
      event.preventDefault();
      const to = dropIndex(event);
      const id = dragged;
      dragged = null;
      clearMarks();
      if (to !== null) move(id, to);
    });
    list.addEventListener('dragend', () => {
      dragged = null;
      clearMarks();
      render(focusedStage()); // a drop elsewhere, or an order that came in meanwhile
    });

    return {
      element: el('div', { class: 'card chain processing' }, hint, list, restore, note, announce),
      onReady() {
        ctx.trySend({ type: 'vantorel.chain.order.request' });
      },
      onMessage(message) {
        if (message.type !== 'vantorel.chain.order' || !Array.isArray(message.order)) return;
        order = message.order;
        head = Array.isArray(message.head) ? message.head : [];
        tail = Array.isArray(message.tail) ? message.tail : [];
        if (dragged) return; // the drop renders; a drag in progress keeps its items
        render(focusedStage());
      },
    };
  },
};
