export default { id: 'meters', group: 'overview', order: 0, title: 'panel.meters', create(ctx) { return { element: ctx.el('div', { id: 'not-a-panel' }) }; } };
