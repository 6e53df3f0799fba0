// The application: it finds out where this browser stands ("/api/me"), shows the matching screen (the
// application, the login form, or the note that a password must first be set on the machine itself),
// and in the application keeps the control channel open and shows the meters. The service's language and
// colour mode are applied before a screen is built; "/api/me" is asked again every minute and when the
// window gets the focus, so a session that ended elsewhere (a password change) brings the sign-in form
// back and closes the channel.
import './style.css';
import { call, whoAmI, Unauthorized } from './api.js';
import { Connection, TooLarge } from './connection.js';
import { MeterBoard } from './meters.js';
import { el } from './dom.js';
import { t, currentLanguage } from './i18n.js';
import { GROUPS, PANELS } from './panels.js';
import { applyKept, loadUi } from './uiConfig.js';
import { serviceText as serviceWords, systemReason } from './reasons.js';

const ME_CHECK_MS = 60000;

// What the service could not store yet, as the page names it: the keys of "vantorel.cfg", the members of
// "settings.json" and the tables of the database (each key spelt out, so that the build checks it). An
// item the page does not know keeps the service's name.
const UNSTORED_ITEMS = {
  'vantorel.api': () => t('unstored.item.api'),
  'vantorel.apiIn': () => t('unstored.item.apiIn'),
  'vantorel.apiOut': () => t('unstored.item.apiOut'),
  'vantorel.deviceIn': () => t('unstored.item.deviceIn'),
  'vantorel.deviceOut': () => t('unstored.item.deviceOut'),
  'vantorel.realtime': () => t('unstored.item.realtime'),
  'vantorel.processPriority': () => t('unstored.item.processPriority'),
  'vantorel.threadPriority': () => t('unstored.item.threadPriority'),
  'vantorel.bufferFrames': () => t('unstored.item.bufferFrames'),
  'vantorel.asrc': () => t('unstored.item.asrc'),
  'vantorel.fileWriter.enabled': () => t('unstored.item.recorderOn'),
  'vantorel.fileWriter.path': () => t('unstored.item.recorderPath'),
  chainOrder: () => t('unstored.item.chainOrder'),
  activePreset: () => t('unstored.item.activePreset'),
  masterBypass: () => t('unstored.item.masterBypass'),
  presets: () => t('unstored.item.presets'),
  banks: () => t('unstored.item.banks'),
  streams: () => t('unstored.item.streams'),
  metadata_config: () => t('unstored.item.titleSources'),
  vst: () => t('unstored.item.plugins'),
  param_audit: () => t('unstored.item.audit'),
  layouts: () => t('unstored.item.layouts'),
  // The UI settings that wait for the database, by the labels of the panel that sets them.
  'ui.lang': () => t('sys.language'),
  'ui.mode': () => t('sys.mode'),
  'ui.theme': () => t('sys.theme'),
};
const unstoredItem = (name) => (Object.hasOwn(UNSTORED_ITEMS, name) ? UNSTORED_ITEMS[name]() : String(name));

const app = document.getElementById('app');
let connection = null;
let board = null;
let stopMeChecks = null;

function leaveApplication() {
  if (stopMeChecks) stopMeChecks();
  stopMeChecks = null;
  if (connection) connection.close();
  connection = null;
  board = null;
}

function show(view, name) {
  app.replaceChildren(view);
  app.dataset.view = name;
}

// The product's mark, drawn in the page (the same drawing as "/vantorel.svg"): as an image, an SVG
// costs the browser a document of its own while the application starts.
function logo() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  for (const [k, v] of Object.entries({ viewBox: '0 0 32 32', width: '28', height: '28', 'aria-hidden': 'true', focusable: 'false' })) svg.setAttribute(k, v);
  svg.innerHTML = '<rect width="32" height="32" rx="7" fill="#4f46e5"/><path d="M7 9l9 15 9-15" fill="none" stroke="#fff" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>';
  return svg;
}

function header(me) {
  const bar = el('header', { class: 'top' },
    logo(),
    el('h1', { text: 'Vantorel' }));
  if (me && !me.local && me.loginRequired) {
    const out = el('button', { type: 'button', id: 'logout', text: t('app.logout') });
    out.addEventListener('click', logout);
    bar.append(out);
  }
  return bar;
}

// The makers' wordmarks, added when the footer comes into sight: their text costs the browser a font
// lookup of its own (tens of milliseconds). The browser's own lazy loading starts well ahead of the
// window, where the footer lies while the application starts.
function footer() {
  const bar = el('footer', { class: 'bottom' });
  const inSight = new IntersectionObserver((entries) => {
    if (!entries.some((entry) => entry.isIntersecting)) return;
    inSight.disconnect();
    bar.append(
      el('img', { src: '/quillbrook.svg', alt: 'Quillbrook', width: '120', height: '26', decoding: 'async' }),
      el('img', { src: '/orrisfield.svg', alt: 'Orrisfield', width: '120', height: '26', decoding: 'async' }));
  });
  inSight.observe(bar);
  return bar;
}

// Asks the service where this browser stands and shows that screen. serviceText: the text of the 401
// that brought us here, shown before the page's own explanation.
async function start(serviceText = '') {
  leaveApplication();
  let me;
  try {
    me = await whoAmI();
  } catch {
    showUnreachable();
    return;
  }
  if (me.authed) {
    await loadUi();
    showApplication(me);
  } else if (me.needsPassword) showNeedsPassword(serviceText);
  else showLogin(serviceText);
}

// While the application is shown: a session that is no longer valid leads back to the matching screen.
function watchSession() {
  let asking = false;
  const check = async () => {
    if (asking) return;
    asking = true;
    try {
      const me = await whoAmI();
      if (!me.authed) await start();
    } catch {
      // The service is away: the channel's own retries handle that.
    }
    asking = false;
  };
  const timer = setInterval(check, ME_CHECK_MS);
  window.addEventListener('focus', check);
  return () => {
    clearInterval(timer);
    window.removeEventListener('focus', check);
  };
}

// The panel's section of the user manual in the page's language, in a tab of its own.
function helpLink(panel) {
  const link = el('a', { class: 'help', id: `help-${panel.id}`, target: '_blank', rel: 'noopener',
    'aria-label': t('manual.help.for', { panel: t(panel.title) }), text: t('manual.help') });
  const aim = () => link.setAttribute('href', `/manual/user_manual_${currentLanguage()}.html#${panel.id}`);
  aim();
  link.addEventListener('click', aim);
  return link;
}

function showUnreachable() {
  const retry = el('button', { type: 'button', id: 'retry', text: t('app.retry') });
  retry.addEventListener('click', () => start());
  show(el('main', { class: 'narrow' }, header(), el('p', { role: 'alert', text: t('app.unreachable') }), retry, footer()), 'unreachable');
}

function showNeedsPassword(serviceText) {
  const main = el('main', { class: 'narrow' }, header(),
    el('h2', { text: t('app.noPassword') }));
  if (serviceText) main.append(el('p', { class: 'service-text', id: 'service-text', text: serviceWords(serviceText) }));
  main.append(
    el('p', { id: 'needs-password', text: t('app.needsPassword') }),
    footer());
  show(main, 'needs-password');
}

function showLogin(serviceText) {
  const input = el('input', { type: 'password', id: 'password', name: 'password', autocomplete: 'current-password', required: '' });
  const error = el('p', { id: 'login-error', class: 'error', role: 'alert' });
  if (serviceText && serviceText !== 'login required') error.textContent = serviceWords(serviceText);
  const submit = el('button', { type: 'submit', id: 'login-submit', text: t('app.signIn') });
  const form = el('form', { id: 'login-form', class: 'card' },
    el('h2', { text: t('app.signIn') }),
    el('label', { for: 'password', text: t('app.password') }), input, submit, error);
  // After too many failed sign-ins from this computer the service refuses the next ones for a while without
  // checking them: the form says how long, and waits that long, rather than call the password wrong.
  const waitBeforeSignIn = (seconds) => {
    let left = Math.max(1, Math.ceil(seconds));
    submit.disabled = true;
    const tick = () => {
      if (!form.isConnected) return;
      if (left <= 0) {
        error.textContent = '';
        submit.disabled = false;
        input.focus();
        return;
      }
      error.textContent = t('app.signInWait', { seconds: left });
      left -= 1;
      setTimeout(tick, 1000);
    };
    tick();
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    error.textContent = '';
    try {
      const reply = await call('/api/login', { method: 'POST', body: { password: input.value } });
      if (reply.status === 200) {
        await start();
        return;
      }
      if (reply.status === 429) {
        waitBeforeSignIn(Number(reply.data && reply.data.retryAfter) || 30);
        return;
      }
      error.textContent = serviceWords(reply.data && reply.data.error) || t('app.signInFailed', { status: reply.status });
    } catch (e) {
      // The service answers every refused sign-in alike with 401.
      error.textContent = e instanceof Unauthorized ? t('app.wrongPassword') : t('app.unreachable');
    }
    submit.disabled = false;
    input.select();
    input.focus();
  });
  show(el('main', { class: 'narrow' }, header(), form, footer()), 'login');
  input.focus();
}

async function logout() {
  try {
    await call('/api/logout', { method: 'POST' });
  } catch {
    // The form comes next either way; a refused logout leaves nothing to undo.
  }
  await start();
}

function showApplication(me) {
  // A keyboard's way past the navigation to the panel shown.
  const skip = el('a', { href: '#panels', class: 'skip-link', id: 'skip-link', text: t('app.skip') });
  const banner = el('div', { id: 'banner', class: 'banner', role: 'status', hidden: '' });
  const error = el('p', { id: 'app-error', class: 'error', role: 'alert' });
  const bypass = el('p', { id: 'bypass', class: 'bypass', role: 'status', text: '' });
  // While any band is soloed the output is not the programme: every tab says so.
  const solo = el('p', { id: 'solo-banner', class: 'banner solo-banner', role: 'status', hidden: '' });
  // A change the service could not store yet (a full disk): in effect, but a stop would lose it.
  const unstored = el('div', { id: 'unstored-banner', class: 'banner unstored-banner', role: 'alert', hidden: '' });
  let storageSeq = -1;
  const meters = el('div', { id: 'meters', class: 'live' });
  const nav = el('nav', { id: 'panels-nav', class: 'panels-nav', 'aria-label': t('nav.label') });
  const content = el('div', { id: 'panels', class: 'panels' });
  const main = el('main', { class: 'with-panels', 'data-channel': 'down' }, skip, header(me), banner, unstored, solo, bypass, error, nav, content, footer());
  show(main, 'application');
  skip.addEventListener('click', (event) => {
    event.preventDefault();
    const heading = shown && shown.section.querySelector('.panel-title');
    if (!heading) return;
    heading.focus();
    heading.scrollIntoView({ block: 'start' });
  });

  // Controls are disabled while the channel is down, which takes the keyboard focus from the one that had
  // it: it gets the focus back when the channel is, unless the operator has gone elsewhere meanwhile.
  let focusedBeforeDown = null;
  const setControls = (enabled) => {
    if (!enabled && document.activeElement && document.activeElement.classList.contains('control') && main.contains(document.activeElement)) {
      focusedBeforeDown = document.activeElement;
    }
    for (const control of main.querySelectorAll('.control')) control.disabled = !enabled;
    if (enabled && focusedBeforeDown) {
      if ((document.activeElement === document.body || !document.activeElement) && focusedBeforeDown.isConnected) focusedBeforeDown.focus();
      focusedBeforeDown = null;
    }
  };
  // Changes made as the channel went down or the service stopped answering (a value confirmed by the blur
  // that disabling its field causes), by their key, the latest of each. When the service answers again
  // they wait for its parameters: each goes out only if the value on air is still the one it was made
  // from (stillHolds), else it is dropped and its control says so (onDropped), so that a value typed
  // before a drop never undoes what another browser set meanwhile.
  const outbox = new Map();
  let outboxWaits = false; // the outbox waits for the next parameter snapshot
  // Sends one message; true when it went out. A message refused here (over the service's limit) or not
  // sent (the channel is down, the service does not answer) is said so in `note` when given (an element
  // beside the control), else at the top of the page; with `keep`, a message the channel could not take
  // waits in the outbox instead, with `stillHolds(snapshot)`, `onSent()` and `onDropped(snapshot)`.
  const send = (message, { note = null, keep = '', stillHolds = null, onSent = null, onDropped = null } = {}) => {
    const shownIn = note || error;
    try {
      if (connection && connection.send(message)) {
        if (note) note.textContent = '';
        else error.textContent = '';
        return true;
      }
    } catch (e) {
      if (!(e instanceof TooLarge)) throw e;
      shownIn.textContent = e.message;
      return false;
    }
    if (keep) {
      outbox.delete(keep);
      outbox.set(keep, { message, stillHolds, onSent, onDropped });
    } else {
      shownIn.textContent = t('app.notSent');
    }
    return false;
  };
  // The service answers again: what waits in the outbox is judged against its parameters.
  const resync = () => {
    if (!outbox.size) return;
    outboxWaits = true;
    connection.trySend({ type: 'vantorel.params.snapshot.request' });
  };
  const releaseOutbox = (snapshot) => {
    outboxWaits = false;
    for (const entry of outbox.values()) {
      if (entry.stillHolds && !entry.stillHolds(snapshot)) {
        if (entry.onDropped) entry.onDropped(snapshot);
      } else if (connection.trySend(entry.message) && entry.onSent) {
        entry.onSent();
      }
    }
    outbox.clear();
  };
  // The state of the channel, on the application (CSS marks every live figure stale unless it is "up")
  // and for the panels: "up", "silent" (open, but the service does not answer) or "down".
  let channel = 'down';
  const setChannel = (state, heardAt = 0) => {
    channel = state;
    main.dataset.channel = state;
    main.style.setProperty('--stale-text', JSON.stringify(t('app.stale')));
    if (state === 'up') {
      banner.hidden = true;
      banner.textContent = '';
    } else {
      banner.hidden = false;
      banner.textContent = state === 'silent'
        ? t('app.notAnswering', { time: new Date(heardAt).toLocaleTimeString() })
        : t('app.reconnecting');
    }
    for (const p of panels) if (p.instance && p.instance.onChannel) p.instance.onChannel(state);
  };
  const handled = () => (connection ? connection.handled() : Promise.resolve(false));
  board = new MeterBoard(meters, { onReset: () => send({ type: 'vantorel.meters.reset' }) });
  const myBoard = board;

  // A panel is built when it is first shown, and then kept; only the shown one is visible. Building them
  // all at once would cost the start-up the layout of every panel. A panel built late must still be current:
  // the frame keeps the latest message of each type it has received (of the parameter changes, the latest
  // per parameter since the last snapshot) and hands them to the panel right after creating it, in the
  // order they came; then the panel asks for its own state (onReady) if the channel is ready.
  // The layout, kept by the service per peer (every browser on the machine itself shares one), is the
  // panel last chosen: {"panel": id}. It is applied once per view, from the first answer after
  // connecting, unless the operator chose first.
  const panels = [];
  const kept = new Map(); // type (param changes: type and parameter) -> latest message
  let channelUp = false;
  let channelReady = false;
  const keep = (message) => {
    const { type } = message;
    // A result or a refusal answers a request of a panel that exists, so a panel built later was not waiting
    // for it.
    if (type.endsWith('.result') || type.endsWith('.refused')) return;
    let key = type;
    if (type === 'vantorel.param.changed') key = `${type}|${message.kind}|${message.key}|${message.band}|${message.side}`;
    else if (type === 'vantorel.params') {
      for (const k of kept.keys()) if (k.startsWith('vantorel.param.changed|')) kept.delete(k);
    }
    kept.delete(key); // so that the map's order stays the order of arrival
    kept.set(key, message);
  };
  let shown = null;
  let layoutSettled = false;
  // A panel chosen from the navigation comes into sight: the navigation is long, and a panel chosen low in
  // it would otherwise open above the window (its state out of sight).
  const bringIntoSight = (section) => {
    const top = section.getBoundingClientRect().top;
    if (top < 0 || top > window.innerHeight * 0.5) section.scrollIntoView({ block: 'start' });
  };
  const showPanel = (id, remember = false) => {
    const next = panels.find((p) => p.id === id) || panels[0];
    if (remember) {
      layoutSettled = true;
      if (connection) connection.trySend({ type: 'vantorel.layout.save', json: JSON.stringify({ panel: next.id }) });
    }
    if (shown === next) {
      if (remember) bringIntoSight(next.section);
      return;
    }
    next.build();
    if (shown) {
      shown.section.hidden = true;
      shown.button.removeAttribute('aria-current');
      if (shown.instance.onHide) shown.instance.onHide();
    }
    shown = next;
    shown.section.hidden = false;
    shown.button.setAttribute('aria-current', 'page');
    if (shown.instance.onShow) shown.instance.onShow();
    if (remember) bringIntoSight(shown.section);
  };
  const ctx = { send, trySend: (m) => connection.trySend(m), handled, board: myBoard, me, t, el, show: showPanel,
    channel: () => channel };
  for (const group of GROUPS) {
    const members = PANELS.filter((p) => p.group === group);
    if (!members.length) continue;
    const list = el('ul', {});
    nav.append(el('div', { class: 'nav-group' }, el('p', { class: 'nav-group-title', text: t(`group.${group}`) }), list));
    for (const panel of members) {
      const section = el('section', { id: `panel-${panel.id}`, class: 'panel', 'aria-labelledby': `panel-title-${panel.id}`, hidden: '' },
        el('div', { class: 'panel-head' }, el('h2', { id: `panel-title-${panel.id}`, class: 'panel-title', tabindex: '-1', text: t(panel.title) }), helpLink(panel)));
      const button = el('button', { type: 'button', id: `nav-${panel.id}`, class: 'nav-item', text: t(panel.title) });
      button.addEventListener('click', () => showPanel(panel.id, true));
      list.append(el('li', {}, button));
      content.append(section);
      const entry = { id: panel.id, instance: null, section, button };
      entry.build = () => {
        if (entry.instance) return;
        const instance = panel.create(ctx);
        entry.instance = instance;
        section.append(instance.element);
        if (!channelUp || channel !== 'up') for (const control of section.querySelectorAll('.control')) control.disabled = true;
        if (instance.onMessage) for (const message of kept.values()) instance.onMessage(message);
        if (channelReady && instance.onReady) instance.onReady();
        if (channel !== 'up' && instance.onChannel) instance.onChannel(channel);
      };
      panels.push(entry);
    }
  }
  setControls(false);
  showPanel('meters');

  connection = new Connection({
    onUp() {
      channelUp = true;
      // A service started anew counts its states from the start again; it tells this page at once when
      // anything still waits.
      storageSeq = -1;
      unstored.hidden = true;
      unstored.replaceChildren();
      setChannel('up');
      setControls(true);
    },
    onSilent(heardAt) {
      setControls(false);
      setChannel('silent', heardAt);
    },
    onAnswering() {
      setChannel('up');
      setControls(true);
      resync();
    },
    onReady() {
      // After every (re)connect: the parameters (for the stages' switches, and for what waits in the
      // outbox), solo and the layout, then what each panel asks for.
      outboxWaits = outbox.size > 0;
      connection.trySend({ type: 'vantorel.params.snapshot.request' });
      connection.trySend({ type: 'vantorel.solo.request' });
      connection.trySend({ type: 'vantorel.layout.request' });
      channelReady = true;
      for (const p of panels) if (p.instance && p.instance.onReady) p.instance.onReady();
    },
    onMessage(message) {
      switch (message.type) {
        case 'vantorel.meters.tick':
          myBoard.update(message);
          break;
        case 'vantorel.params':
          // Before the panels take it: what waited goes out (or is dropped) against the values on air.
          if (outboxWaits) releaseOutbox(message);
          myBoard.setStages(message);
          break;
        case 'vantorel.param.changed':
          // The leveller's messages say "agc"; its snapshot member (and meter rows) "agc_r128".
          if (message.key === 'enabled' && typeof message.kind === 'string' && message.band === undefined && message.side === undefined) {
            myBoard.setStage(message.kind === 'agc' ? 'agc_r128' : message.kind, message.value);
          }
          break;
        case 'vantorel.solo': {
          const soloed = ['mbagc', 'mbc', 'autoeq', 'dehiss'].filter((kind) => Number.isInteger(message[kind]) && message[kind] >= 0)
            .map((kind) => t('solo.item', { stage: t(`stage.${kind}.title`), band: message[kind] + 1 }));
          solo.hidden = soloed.length === 0;
          solo.textContent = soloed.length ? t('solo.banner', { list: soloed.join(', ') }) : '';
          break;
        }
        case 'vantorel.layout':
          if (!layoutSettled) {
            layoutSettled = true;
            try {
              const layout = JSON.parse(message.json);
              if (layout && panels.some((p) => p.id === layout.panel)) showPanel(layout.panel);
            } catch {
              // no layout, or one this page cannot read: the meters stay
            }
          }
          break;
        case 'vantorel.storage.state': {
          // The greeting's copy may come after a newer broadcast: the later state wins.
          const seq = Number(message.seq);
          if (!(seq >= storageSeq)) break;
          storageSeq = seq;
          const files = Array.isArray(message.unstored) ? message.unstored : [];
          unstored.replaceChildren(...files.map((f) => el('p', {
            text: t('app.unstored', { file: f.file, items: (Array.isArray(f.items) ? f.items : []).map(unstoredItem).join(', '),
              error: systemReason(f.error_code, f.error) }),
          })));
          unstored.hidden = files.length === 0;
          break;
        }
        case 'vantorel.bypass.state':
          myBoard.setBypassed(message.bypassed);
          bypass.textContent = message.bypassed ? t('app.bypass') : '';
          break;
        default:
          break; // other types are for the panels, or for a newer page
      }
      for (const p of panels) if (p.instance && p.instance.onMessage) p.instance.onMessage(message);
      keep(message); // after the panels: one built while this message is handed round hears it once
    },
    async onDown(everOpened) {
      channelUp = false;
      channelReady = false;
      setControls(false);
      setChannel('down');
      if (!everOpened) {
        // The browser does not say why a socket did not open: the session may have ended.
        try {
          const me2 = await whoAmI();
          if (!me2.authed) {
            await start();
            return;
          }
        } catch {
          // The service is away: keep trying.
        }
      }
      if (connection) connection.retry();
    },
  });
  connection.open();
  stopMeChecks = watchSession();
  // A handle for the console and for automation: sends one message through the page's channel.
  window.vantorel = { send };
}

async function boot() {
  applyKept();
  try {
    await call('/api/status');
  } catch (e) {
    if (e instanceof Unauthorized) {
      await start(e.message);
      return;
    }
  }
  await start();
}

boot();
