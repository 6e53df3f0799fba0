// What the stage panels of one application view share: how a control-channel message applies to one of
// them, and this page's own snapshot requests, so that a snapshot answering one of them spares controls
// changed after it.
export class StageHub {
  constructor(ctx) {
    this.ctx = ctx;
    this.lastSnapshot = null; // the latest "vantorel.params" counted, and what it spares
    this.sparedAfter = null;
    this.outstanding = 0; // own snapshot requests not answered yet
    this.requestedAt = 0;
  }

  // Asks the service for a fresh snapshot (the automatic EQ's measured values come only with one).
  requestSnapshot() {
    if (this.ctx.trySend({ type: 'vantorel.params.snapshot.request' })) {
      this.outstanding++;
      this.requestedAt = performance.now();
    }
  }

  // One message for one panel: every built stage panel hears the channel itself, so that a panel built
  // late takes the messages the page kept for it the same way. A snapshot is counted once, by the first
  // panel that hears it, as the answer to an own request; the same snapshot handed later to a panel built
  // since is not counted again.
  receive(message, panel) {
    switch (message.type) {
      case 'vantorel.meters.tick':
        if (message.sample_rate > 0) panel.setSampleRate(message.sample_rate);
        panel.tick(message);
        break;
      case 'vantorel.params':
        if (message !== this.lastSnapshot) {
          // The service answers one client's requests in order; a snapshot while a request is open is taken
          // for its answer (a broadcast in between only spares a control one snapshot too many).
          this.lastSnapshot = message;
          this.sparedAfter = this.outstanding > 0 ? this.requestedAt : null;
          this.outstanding = Math.max(0, this.outstanding - 1);
        }
        panel.applySnapshot(message, this.sparedAfter);
        break;
      case 'vantorel.param.changed':
        if (message.kind !== panel.stage.messageKind) break;
        if (message.key === 'enabled' && !Number.isInteger(message.band) && !Number.isInteger(message.side)) {
          this.ctx.board.setStage(panel.stage.kind, Boolean(message.value));
        }
        panel.applyChange(message);
        break;
      case 'vantorel.solo':
        if (panel.stage.solo) panel.applySolo(Number.isInteger(message[panel.stage.messageKind]) ? message[panel.stage.messageKind] : -1);
        break;
      default:
        break;
    }
  }
}
