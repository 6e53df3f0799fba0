// The application's panels, one file each under panels/, found by the build (no list to keep in step).
// A panel file exports { id, group, order, title, create(ctx) } (or a list of them): title is a text key, group one of
// GROUPS, order sorts within the group. create(ctx) builds the panel when it is first shown (the navigation
// lists every panel from the start; the overview is built at once, the others on demand) and the frame keeps
// it for the rest of the application view; it returns
// { element, onMessage?(message), onReady?(), onShow?(), onHide?() }:
//   onMessage  every message of the control channel (ticks included) from creation on, shown or not, so
//              a panel is current the moment it is shown; it must be cheap for "vantorel.meters.tick".
//              Right after create the frame hands it what it kept of the time before, in the order it
//              came: the latest message of each type, and of "vantorel.param.changed" the latest per
//              parameter since the last "vantorel.params" (replies of type "*.result" are not kept);
//   onReady    after every (re)connect, once the service's greeting and bypass state have arrived, and
//              right after create (and that replay) when the channel is ready then: the panel asks for
//              what it shows;
//   onShow/onHide  when the operator opens or leaves it (a panel that polls does so only while shown).
// ctx: { send(message, { note, keep }) (true when sent; a message over the service's limit, or one the
// channel could not take, is said so in the element `note`, else at the top of the page; with a `keep` key
// a message the channel could not take is sent once it is back, the latest per key), trySend(message)
// (false while the channel is down, silently), handled() (resolves true once the service has handled
// everything sent before: what it said about it has arrived by then), board (the meter board), me (the
// "/api/me" answer), t, el, show(panelId) }.
// Inputs and buttons that need the service carry the class "control": the page disables them while
// the channel is down.
export const GROUPS = ['overview', 'stages', 'processing', 'outputs', 'system'];

const files = import.meta.glob('./panels/*.js', { eager: true, import: 'default' });

export const PANELS = Object.values(files).flat().sort((a, b) =>
  GROUPS.indexOf(a.group) - GROUPS.indexOf(b.group) || a.order - b.order || a.id.localeCompare(b.id));
