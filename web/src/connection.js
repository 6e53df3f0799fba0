// The control channel: "/ws" of the page's own origin. It greets, then the page asks for what it shows;
// it pings at least every 15 s so the service does not close it as silent; when it drops it retries after
// 1 s, doubling up to 10 s, without reloading the page. A service that stops answering (stopped, or stuck in
// a deadlock) keeps its socket open and sends nothing: so once nothing at all has come for QUIET_MS (meter
// ticks come 20 times a second while audio runs, so then that is already unusual) the page pings, and a
// ping that has had no answer, and nothing else came, for ANSWER_WAIT_MS counts as a service that does not
// answer. Such a service is noticed at most about 6.5 s after it fell silent, whatever the moment (the
// quiet time, the watch's period and the wait), where a ping every 15 s with a 5 s wait took up to 20 s.
// Meanwhile the channel sends nothing but its pings, and anything that arrives again ends it.

export const MAX_MESSAGE_BYTES = 16384; // the service reads one frame of at most this many bytes
const PING_MS = 15000;
// Nothing heard for this long: the page asks with a ping. Looked at every WATCH_MS.
const QUIET_MS = 2000;
const WATCH_MS = 500;
// The service answers a ping at once, behind what this page sent before it; a few seconds cover a busy
// machine and a device restart that keeps this page's worker for a moment.
export const ANSWER_WAIT_MS = 4000;
const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 10000;

import { t } from './i18n.js';

const encoder = new TextEncoder();

export class TooLarge extends Error {}

export class Connection {
  // handlers: onReady() after the greeting and the bypass state (again after every reconnect),
  // onMessage(message), onDown(everOpened) when the socket closed or never opened, onUp() when open,
  // onSilent(heardAt) when the open channel's service stopped answering (heardAt: Date.now() of the last
  // frame that came), onAnswering() when it answers again.
  constructor(handlers) {
    this.handlers = handlers;
    this.socket = null;
    this.retryMs = FIRST_RETRY_MS;
    this.retryTimer = 0;
    this.pingTimer = 0;
    this.stopped = false;
    this.greeted = false;
    this.pongs = []; // one entry per ping in flight, in order: a waiter of handled(), or null for a keep-alive
    this.heardAt = 0; // performance.now() of the last frame received
    this.heardWallAt = 0; // the same as Date.now(), for the page to show
    this.silent = false;
    this.answerTimer = 0;
    this.watchTimer = 0;
  }

  url() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}/ws`;
  }

  open() {
    clearTimeout(this.retryTimer);
    if (this.stopped) return;
    const socket = new WebSocket(this.url());
    let opened = false;
    this.socket = socket;
    this.greeted = false;
    socket.onopen = () => {
      opened = true;
      this.retryMs = FIRST_RETRY_MS;
      this.silent = false;
      this.heard();
      this.pingTimer = setInterval(() => this.ping(null), PING_MS);
      this.watchTimer = setInterval(() => this.watchQuiet(), WATCH_MS);
      this.handlers.onUp();
    };
    socket.onmessage = (event) => this.receive(event.data);
    socket.onclose = () => {
      clearInterval(this.pingTimer);
      clearInterval(this.watchTimer);
      clearTimeout(this.answerTimer);
      this.answerTimer = 0;
      if (this.socket !== socket) return;
      this.socket = null;
      this.silent = false;
      this.settlePongs(false);
      if (!this.stopped) this.handlers.onDown(opened);
    };
  }

  heard() {
    this.heardAt = performance.now();
    this.heardWallAt = Date.now();
  }

  // A channel quiet for QUIET_MS is asked whether the service is there: a ping, unless one already waits for
  // its answer (or the service is known not to answer: the keep-alive pings go on asking then).
  watchQuiet() {
    if (!this.isOpen || this.silent || this.answerTimer) return;
    if (performance.now() - this.heardAt >= QUIET_MS) this.ping(null);
  }

  // After each ping: no frame at all since it went out, ANSWER_WAIT_MS later, is a service that does
  // not answer. One check at a time; a later ping while one waits is covered by it.
  watchAnswer() {
    if (this.answerTimer || this.silent) return;
    const sentAt = performance.now();
    this.answerTimer = setTimeout(() => {
      this.answerTimer = 0;
      if (!this.isOpen || this.heardAt >= sentAt) return;
      this.silent = true;
      this.handlers.onSilent(this.heardWallAt);
    }, ANSWER_WAIT_MS);
  }

  get isSilent() {
    return this.silent;
  }

  receive(text) {
    this.heard();
    // Any frame after a ping answers the question it asked: the next quiet spell asks anew.
    if (this.answerTimer) {
      clearTimeout(this.answerTimer);
      this.answerTimer = 0;
    }
    if (this.silent) {
      this.silent = false;
      this.handlers.onAnswering();
    }
    if (typeof text !== 'string') return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message.type !== 'string') return;
    if (message.type === 'pong') {
      const waiter = this.pongs.shift();
      if (waiter) waiter(true);
    } else if (message.type === 'session.welcome') {
      this.greeted = true;
    } else if (message.type === 'vantorel.bypass.state' && this.greeted) {
      // The session's own two messages are in: the rest is asked for.
      this.greeted = false;
      this.handlers.onMessage(message);
      this.handlers.onReady();
      return;
    }
    this.handlers.onMessage(message);
  }

  // Retries after the current delay and doubles it for the next time, up to 10 s.
  retry() {
    if (this.stopped) return;
    clearTimeout(this.retryTimer);
    const wait = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, LAST_RETRY_MS);
    this.retryTimer = setTimeout(() => this.open(), wait);
    return wait;
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // Sends one message. A message over the service's frame limit would end the session (a browser cannot
  // choose to split it), so it is refused here: TooLarge. While the service does not answer only pings go
  // out: anything else would wait in the socket unseen, to be acted on whenever the service resumes.
  send(message) {
    const text = JSON.stringify(message);
    const bytes = encoder.encode(text).length;
    if (bytes > MAX_MESSAGE_BYTES) {
      throw new TooLarge(t('app.tooLarge', { bytes, max: MAX_MESSAGE_BYTES }));
    }
    if (!this.isOpen) return false;
    if (this.silent && message.type !== 'ping') return false;
    this.socket.send(text);
    // Every ping is answered by one pong, whoever sent it: the waiters of handled() keep their places.
    if (message.type === 'ping') {
      this.pongs.push(null);
      this.watchAnswer();
    }
    return true;
  }

  // Resolves true once the service has handled everything sent before it (it answers one browser's
  // messages in order, and its replies and broadcasts for them come before the pong), false when the
  // channel went down first. How the page tells that the service passed over an action without a word.
  handled() {
    return new Promise((resolve) => {
      if (!this.ping(resolve)) resolve(false);
    });
  }

  ping(waiter) {
    if (!this.trySend({ type: 'ping' })) return false;
    this.pongs[this.pongs.length - 1] = waiter;
    return true;
  }

  settlePongs(answer) {
    const waiting = this.pongs;
    this.pongs = [];
    for (const waiter of waiting) if (waiter) waiter(answer);
  }

  trySend(message) {
    try {
      return this.send(message);
    } catch {
      return false;
    }
  }

  close() {
    this.stopped = true;
    this.settlePongs(false);
    clearTimeout(this.retryTimer);
    clearInterval(this.pingTimer);
    clearInterval(this.watchTimer);
    clearTimeout(this.answerTimer);
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      socket.close();
    }
  }
}
