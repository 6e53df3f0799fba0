// The overview: every meter of the processor, and the loudness reset. The board itself is the page's
// (stage panels show parts of it too); this panel gives it its place.
export default {
  id: 'meters',
  group: 'overview',
  order: 0,
  title: 'panel.meters',
  create(ctx) {
    return { element: ctx.board.element };
  },
};
