// One panel per stage of the parameter snapshot (group "stages", in chain order), built from the parameter
// table. The panels share one hub, which applies the control channel's messages to each and counts the
// page's own snapshot requests.
//
// The automatic EQ's measured levels, makeup and "measuring" come only with a "vantorel.params" snapshot,
// so its panel asks for one every 2 s while it is shown. That snapshot replaces every value, and three
// rules keep it from pulling a control out of the operator's hand: a control being dragged (or with a
// value still waiting in its 50 ms throttle) takes no received value; no request goes out while any of the
// panel's controls is held; and a snapshot answering one of this page's requests leaves alone a control
// changed after that request went out (the service answered before it handled the change).
import { STAGES } from '../params/table.js';
import { StagePanel } from '../stages/StagePanel.js';
import { StageHub } from '../stages/hub.js';

const SNAPSHOT_POLL_MS = 2000;
const hubs = new WeakMap(); // one hub per application view (ctx)

export default STAGES.map((stage, order) => ({
  id: `stage-${stage.kind}`,
  group: 'stages',
  order,
  title: stage.title,
  create(ctx) {
    const first = !hubs.has(ctx);
    if (first) hubs.set(ctx, new StageHub(ctx));
    const hub = hubs.get(ctx);
    const panel = new StagePanel(stage, ctx, hub);
    let poll = 0;
    return {
      element: panel.element,
      onMessage: (message) => hub.receive(message, panel),
      // A request that went out before a reconnect is never answered. The first panel built hears every
      // reconnect (a panel built later must not forget a request still open).
      onReady: first ? () => { hub.outstanding = 0; } : undefined,
      onShow() {
        panel.shown = true;
        if (stage.learn) {
          hub.requestSnapshot();
          poll = setInterval(() => { if (!panel.anyHeld) hub.requestSnapshot(); }, SNAPSHOT_POLL_MS);
        }
      },
      onHide() {
        panel.shown = false;
        clearInterval(poll);
        poll = 0;
      },
    };
  },
}));
