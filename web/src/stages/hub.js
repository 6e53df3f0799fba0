// What the stage panels of one application view share: the control channel's messages, received once and
// handed to the panel they concern; the sample rate of the running engine (from the tick); and this
// page's own snapshot requests, so that a snapshot answering one of them spares controls changed after it.
export class StageHub {
  constructor(ctx) {
    this.ctx = ctx;
    this.panels = new Map(); // snapshot kind -> StagePanel
    this.byMessageKind = new Map();
    this.rate = 0;
    this.outstanding = 0; // own snapshot requests not answered yet
    this.requestedAt = 0;
  }

  add(panel) {
    this.panels.set(panel.stage.kind, panel);
    this.byMessageKind.set(panel.stage.messageKind, panel);
  }

  // Asks the service for a fresh snapshot (the automatic EQ's measured values come only with one).
  requestSnapshot() {
    if (this.ctx.trySend({ type: 'vantorel.params.snapshot.request' })) {
      this.outstanding++;
      this.requestedAt = performance.now();
    }
  }

  receive(message) {
    switch (message.type) {
      case 'vantorel.meters.tick':
        if (message.sample_rate > 0 && message.sample_rate !== this.rate) {
          this.rate = message.sample_rate;
          for (const panel of this.panels.values()) panel.setSampleRate(this.rate);
        }
        for (const panel of this.panels.values()) panel.tick(message);
        break;
      case 'vantorel.params': {
        // The service answers one client's requests in order; a snapshot while a request is open is taken
        // for its answer (a broadcast in between only spares a control one snapshot too many).
        const sparedAfter = this.outstanding > 0 ? this.requestedAt : null;
        this.outstanding = Math.max(0, this.outstanding - 1);
        for (const panel of this.panels.values()) panel.applySnapshot(message, sparedAfter);
        break;
      }
      case 'vantorel.param.changed': {
        const panel = this.byMessageKind.get(message.kind);
        if (panel) {
          if (message.key === 'enabled' && !Number.isInteger(message.band) && !Number.isInteger(message.side)) {
            this.ctx.board.setStage(panel.stage.kind, Boolean(message.value));
          }
          panel.applyChange(message);
        }
        break;
      }
      case 'vantorel.solo':
        for (const panel of this.panels.values()) {
          if (panel.stage.solo) panel.applySolo(Number.isInteger(message[panel.stage.messageKind]) ? message[panel.stage.messageKind] : -1);
        }
        break;
      default:
        break;
    }
  }
}
