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

const ME_CHECK_MS = 60000;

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
  if (serviceText) main.append(el('p', { class: 'service-text', id: 'service-text', text: serviceText }));
  main.append(
    el('p', { id: 'needs-password', text: t('app.needsPassword') }),
    footer());
  show(main, 'needs-password');
}

function showLogin(serviceText) {
  const input = el('input', { type: 'password', id: 'password', name: 'password', autocomplete: 'current-password', required: '' });
  const error = el('p', { id: 'login-error', class: 'error', role: 'alert' });
  if (serviceText && serviceText !== 'login required') error.textContent = serviceText;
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
      error.textContent = (reply.data && reply.data.error) || t('app.signInFailed', { status: reply.status });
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
  const banner = el('div', { id: 'banner', class: 'banner', role: 'status', hidden: '' });
  const error = el('p', { id: 'app-error', class: 'error', role: 'alert' });
  const bypass = el('p', { id: 'bypass', class: 'bypass', role: 'status', text: '' });
  // While any band is soloed the output is not the programme: every tab says so.
  const solo = el('p', { id: 'solo-banner', class: 'banner solo-banner', role: 'status', hidden: '' });
  // A change the service could not store yet (a full disk): in effect, but a stop would lose it.
  const unstored = el('div', { id: 'unstored-banner', class: 'banner unstored-banner', role: 'alert', hidden: '' });
  let storageSeq = -1;
  const meters = el('div', { id: 'meters' });
  const nav = el('nav', { id: 'panels-nav', class: 'panels-nav', 'aria-label': t('nav.label') });
  const content = el('div', { id: 'panels', class: 'panels' });
  const main = el('main', { class: 'with-panels' }, header(me), banner, unstored, solo, bypass, error, nav, content, footer());
  show(main, 'application');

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
  // Changes made as the channel went down (a value confirmed by the blur that disabling its field causes),
  // by their key, the latest of each: they go out first when it is back, before the page asks for the
  // service's state, so that the answers already hold them.
  const outbox = new Map();
  // Sends one message; true when it went out. A message refused here (over the service's limit) or not
  // sent (the channel is down) is said so in `note` when given (an element beside the control), else at
  // the top of the page; with `keep`, a message the channel could not take waits in the outbox instead.
  const send = (message, { note = null, keep = '' } = {}) => {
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
      outbox.set(keep, message);
    } else {
      shownIn.textContent = t('app.notSent');
    }
    return false;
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
  const showPanel = (id, remember = false) => {
    const next = panels.find((p) => p.id === id) || panels[0];
    if (remember) {
      layoutSettled = true;
      if (connection) connection.trySend({ type: 'vantorel.layout.save', json: JSON.stringify({ panel: next.id }) });
    }
    if (shown === next) return;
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
  };
  const ctx = { send, trySend: (m) => connection.trySend(m), handled, board: myBoard, me, t, el, show: showPanel };
  for (const group of GROUPS) {
    const members = PANELS.filter((p) => p.group === group);
    if (!members.length) continue;
    const list = el('ul', {});
    nav.append(el('div', { class: 'nav-group' }, el('p', { class: 'nav-group-title', text: t(`group.${group}`) }), list));
    for (const panel of members) {
      const section = el('section', { id: `panel-${panel.id}`, class: 'panel', 'aria-labelledby': `panel-title-${panel.id}`, hidden: '' },
        el('div', { class: 'panel-head' }, el('h2', { id: `panel-title-${panel.id}`, class: 'panel-title', text: t(panel.title) }), helpLink(panel)));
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
        if (!channelUp) for (const control of section.querySelectorAll('.control')) control.disabled = true;
        if (instance.onMessage) for (const message of kept.values()) instance.onMessage(message);
        if (channelReady && instance.onReady) instance.onReady();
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
      banner.hidden = true;
      banner.textContent = '';
      setControls(true);
    },
    onReady() {
      // After every (re)connect: what waited in the outbox, the parameters (for the stages' switches), solo
      // and the layout, then what each panel asks for.
      for (const message of outbox.values()) connection.trySend(message);
      outbox.clear();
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
            text: t('app.unstored', { file: f.file, items: (Array.isArray(f.items) ? f.items : []).join(', '), error: f.error }),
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
      banner.hidden = false;
      banner.textContent = t('app.reconnecting');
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
