// The service-wide appearance in "/api/config": "ui.lang", "ui.mode" and "ui.theme" hold for every browser
// of the service and are applied when a page loads, before it builds anything. A browser from elsewhere
// may read them only once signed in, so the last values read are kept in this browser for the screens
// before that (the sign-in form), German and the browser's colour scheme when there are none yet.
import { call } from './api.js';
import { setLanguage } from './i18n.js';

export const MODES = ['dark', 'light'];
export const THEMES = ['illetes']; // the one theme; any other name falls back to it
const KEPT = 'vantorel.ui';
const KEYS = ['ui.lang', 'ui.mode', 'ui.theme'];
const root = document.documentElement;
const dark = window.matchMedia('(prefers-color-scheme: dark)');
let mode = '';

function applyMode() {
  root.dataset.mode = MODES.includes(mode) ? mode : dark.matches ? 'dark' : 'light';
}
dark.addEventListener('change', applyMode);

export function applyUi(config) {
  setLanguage(config['ui.lang']);
  mode = config['ui.mode'];
  applyMode();
  root.dataset.theme = THEMES.includes(config['ui.theme']) ? config['ui.theme'] : THEMES[0];
}

function kept() {
  try {
    return JSON.parse(localStorage.getItem(KEPT)) || {};
  } catch {
    return {};
  }
}

function keep(config) {
  try {
    localStorage.setItem(KEPT, JSON.stringify(config));
  } catch {
    // Storage refused (private mode): the next sign-in form is in German, nothing else is lost.
  }
}

export function applyKept() {
  applyUi(kept());
}

// Reads the settings (a 401 and a service away leave the kept ones in force) and applies them. A key the
// service does not know now (its database cannot be read yet) keeps the value this browser last had.
export async function loadUi() {
  try {
    const reply = await call('/api/config');
    if (reply.status === 200 && reply.data) {
      const before = kept();
      const ui = Object.fromEntries(KEYS.map((k) => [k, k in reply.data ? reply.data[k] : before[k]]));
      keep(ui);
      applyUi(ui);
      return ui;
    }
  } catch {
    // kept values stay
  }
  applyKept();
  return kept();
}

// Sets one setting for every browser of the service: 'stored' once the service stored it, 'kept' when it
// is in force but waits in the service's memory for its database (every browser shows the storage notice
// until it is stored). A refusal (the service keeps no more) throws with the service's own text, and its
// reason code ("code") and the keys it refused ("refused") where it gives them.
export async function saveUi(key, value) {
  const reply = await call('/api/config', { method: 'PUT', body: { [key]: value } });
  if (reply.status !== 200) {
    const refusal = new Error((reply.data && reply.data.error) || `/api/config: ${reply.status}`);
    refusal.code = reply.data && reply.data.code;
    refusal.refused = reply.data && Array.isArray(reply.data.refused) ? reply.data.refused : [];
    throw refusal;
  }
  keep({ ...kept(), [key]: value });
  const waiting = reply.data && Array.isArray(reply.data.unstored) ? reply.data.unstored : [];
  return waiting.includes(key) ? 'kept' : 'stored';
}
