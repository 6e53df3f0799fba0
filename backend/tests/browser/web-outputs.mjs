// The outputs of the browser application (streams, title, recorder, plug-in slots) in headless Chromium
// against a running service whose engine hears a looping -12 dBFS tone and whose stages are all off.
// One phase per run:
//   node web-outputs.mjs main <base URL> <screenshot folder> <icecast port> <source password>
//        <recording folder> <UDP title port>
//       two tabs A and B: stream 1 to icecast2 as MP3 (both tabs see it connected, ffprobe hears MP3),
//       a title typed in A (B and icecast2 show it), a UDP title (both tabs), title sources that deliver
//       nothing shown with the reason in both tabs (a watched file that does not exist and later turns
//       into a folder, a host name as the bind address) and as working once they do, the plug-in list
//       marking what this host cannot load (Debian's VST3 plug-ins, a text file named Broken-vst.so in an
//       added folder) and never sending a load of it, Opus offering only 48000 Hz, a wrong password as an
//       error, the recorder into the given folder (a file refused as its folder with the service's reason;
//       a folder changed while recording shown as the next file's; the file deleted while the next folder
//       cannot be written shown as a failure with its reason, then recording there once it can), the 3 Band EQ in
//       slot 2 (both tabs; its Master at 0 lowers the output peak by 24 dB), no received frame holding
//       the source password (read through CDP), keyboard, axe-core and screenshots of each panel (the
//       streams panel with stream 1 "connected", so that its mark is judged in both colour modes).
//       A tab whose stream lists the test rewrites shows the blocks an output lost in that output's row
//       only when there are some.
//       The stream editor keeps what was typed: a save too large for a message is refused beside the
//       editor and the text stays through the list polls, another output is not opened over unsaved
//       edits without asking, and a save over a change made in the other tab meanwhile asks first and,
//       said so, sends only what this tab changed (a rename keeps the other tab's port); a folder typed
//       before the other tab saved its own is refused against the folder shown when typing began.
//       Stream rows and meters write numbers as German does; the stopped service is noticed within 8 s.
//       Then a test plug-in that faults once (the next-to-last argument) in slot 3: both tabs show the slot
//       as faulted with an alert and a "load again" button, which clears it in both. Then loads the service
//       refuses, in slots 4 and 5 of tab A: a file that is no plug-in, and copies of a test plug-in that
//       faults in its entry point (the last argument) until the private copies are all taken; tab A shows
//       why in its language, tab B nothing.
//   node web-outputs.mjs restored <base URL>
//       after a restart of the service: slot 2 holds the 3 Band EQ with Master at 0 again.
// Prints one line per check ("ok ..." or "FAIL ...") and exits non-zero when any check failed. Every wait
// has a bound; nothing waits for a fixed time to pass.
import { chromium } from 'playwright-core';
import { execFile } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, same, until, failureCount, text, view, guardedContext, watchSockets, axeCheck, keyboardCheck, setColourMode, frontOnPointer } from './checks.mjs';
import texts from '../../../web/src/texts/outputs.js';
import reasons from '../../../web/src/texts/reasons.js';
import appTexts from '../../../web/src/texts/app.js';

const [phase, base, shots, icecastPort, sourcePassword, recordings, udpPort, faultingPlugin, entryFaultingPlugin, servicePid] = process.argv.slice(2);
if (!['main', 'restored'].includes(phase) || !base || (phase === 'main' && !servicePid)) {
  console.error('usage: node web-outputs.mjs main <base URL> <shots> <icecast port> <source password> <recording folder> <UDP port> <faulting plug-in> <plug-in faulting in its entry point> <service pid>\n' +
    '       node web-outputs.mjs restored <base URL>');
  process.exit(2);
}
const origin = new URL(base).origin;
const EQ = '/usr/lib/vst/3BandEQ-vst.so';
// The number a text shows, written with a decimal comma or point and the minus sign, without grouping.
const numberIn = (t) => (t && /[−-]?\d+([.,]\d+)?/.test(t)
  ? parseFloat(t.match(/[−-]?\d+([.,]\d+)?/)[0].replace('−', '-').replace(',', '.')) : null);
const attr = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
const setRange = (page, selector, value) => page.evaluate(([s, v]) => {
  const input = document.querySelector(s);
  input.value = String(v);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}, [selector, value]);
const run = (program, args, ms) => new Promise((resolve) => {
  execFile(program, args, { timeout: ms }, (error, stdout, stderr) => resolve({ ok: !error, out: `${stdout}${stderr}` }));
});

async function openTab(context, name) {
  const page = frontOnPointer(await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Every frame the page receives, as Chromium itself saw it.
  const frames = [];
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameReceived', (e) => frames.push(e.response.payloadData));
  const sockets = watchSockets(page);
  // Confirmations are answered as the test sets `answer`, and kept.
  const tab = { page, errors, frames, sockets, name, dialogs: [], answer: false };
  page.on('dialog', (d) => {
    tab.dialogs.push(d.message());
    return tab.answer ? d.accept() : d.dismiss();
  });
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', `tab ${name} opens the application`);
  await until(() => sockets[0] && sockets[0].received.some((f) => f.message.type === 'vantorel.bypass.state'));
  return tab;
}

// The status of stream 1 in a tab: state, message, bytes.
const streamState = (tab) => tab.page.evaluate(() => ({
  state: document.getElementById('stream-1-state').dataset.state,
  message: document.getElementById('stream-1-message').textContent,
  bytes: Number(document.getElementById('stream-1-bytes').dataset.bytes || 0),
}));

async function icecastTitle(mount) {
  try {
    const reply = await fetch(`http://127.0.0.1:${icecastPort}/status-json.xsl`);
    const status = JSON.parse(await reply.text());
    const sources = [].concat(status.icestats.source || []);
    return sources.find((s) => (s.listenurl || '').endsWith(mount))?.title ?? '';
  } catch {
    return ''; // icecast2 now and then serves a page that is no JSON while a source comes or goes
  }
}

async function streamsStep(a, b) {
  for (const tab of [a, b]) await tab.page.click('#nav-streams');
  const asked = await until(() => a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.streams.list.request').length >= 2, 5000);
  check(Boolean(asked), 'the streams panel asks for the list each second while shown');
  await a.page.click('#stream-1-edit');
  await a.page.selectOption('#stream-server_type', 'icecast');
  await a.page.fill('#stream-host', '127.0.0.1');
  await a.page.fill('#stream-port', icecastPort);
  // A blank in the mount point would end the SOURCE request line: the page refuses it before sending.
  const setsSent = () => a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.stream.set').length;
  const setsBefore = setsSent();
  await a.page.fill('#stream-mount', '/live now');
  await a.page.click('#stream-save');
  same(setsSent(), setsBefore, 'a mount point with a blank is not sent');
  check((await a.page.evaluate(() => document.getElementById('stream-mount').validationMessage)) !== '',
    'the mount point field says why it was refused');
  await a.page.fill('#stream-mount', '/live');
  // Nor does a server address hold a blank: the page refuses one inside it, and sends it trimmed.
  await a.page.fill('#stream-host', '127.0.0.1 other');
  await a.page.click('#stream-save');
  same(setsSent(), setsBefore, 'a server address with an inner blank is not sent');
  check((await a.page.evaluate(() => document.getElementById('stream-host').validationMessage)) !== '',
    'the server address field says why it was refused');
  await a.page.fill('#stream-host', ' 127.0.0.1 ');
  await a.page.fill('#stream-password', sourcePassword);
  await a.page.selectOption('#stream-codec', 'mp3');
  await a.page.selectOption('#stream-sample_rate', '48000');
  await a.page.selectOption('#stream-bitrate', '128');
  await a.page.click('#stream-save');
  await a.page.click('#stream-1-on');
  const switchedAt = Date.now();
  for (const tab of [a, b]) {
    const connected = await until(async () => (await streamState(tab)).state === 'connected', 10000);
    check(Boolean(connected), `tab ${tab.name} shows stream 1 "connected" within 10 s`, JSON.stringify(await streamState(tab)));
  }
  console.log(`connected after ${Date.now() - switchedAt} ms`);
  // The socket gets the stream in pieces (8 KiB, half a second at 128 kbps): the count shows the first one,
  // then grows.
  for (const tab of [a, b]) {
    const first = (await until(async () => (await streamState(tab)).bytes, 5000)) ?? 0;
    const grew = await until(async () => (await streamState(tab)).bytes > first, 5000);
    check(Boolean(grew) && first > 0, `tab ${tab.name} shows the bytes sent growing`, `${first}`);
  }
  // The row's figures as a German page writes numbers: a decimal comma.
  const figures = await a.page.evaluate(() => ['bytes', 'bitrate'].map((k) => document.getElementById(`stream-1-${k}`).textContent));
  check(/^\d+,\d (kB|MB)$/.test(figures[0]) && /^\d+,\d kbps$/.test(figures[1]), 'the stream row writes its figures with a decimal comma',
    JSON.stringify(figures));
  same(await attr(a.page, '#stream-password', 'placeholder'), '********', 'the stored password shows as the mask, the field itself empty');
  same(await a.page.inputValue('#stream-password'), '', 'the password field is empty after saving');
  // A small probe: the live mount sends 16 kB a second, and ffprobe's default would read 5 MB. It listens
  // while the next step runs (stream 1 stays as it is), and is judged when it is done.
  const probe = run('ffprobe', ['-v', 'error', '-rw_timeout', '10000000', '-probesize', '65536', '-analyzeduration', '1000000', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0',
    `http://127.0.0.1:${icecastPort}/live`], 20000);
  return async () => {
    const probed = await probe;
    check(probed.ok && probed.out.trim() === 'mp3', 'ffprobe finds MP3 on the mount', probed.out);
  };
}

// Blocks of programme an output could not take are shown in its row when there are any, in the page's
// language; a count of 0, a service that sends no count (an older one) or a count that is no whole number
// shows nothing. The counts are written into the stream lists a tab of its own receives (its socket
// routed through the test), over stream 1 connected to icecast2.
async function lostBlocksStep(context) {
  const counts = { 1: 1234, 2: undefined, 3: '5', 4: 0, 5: -3, 6: 2.5 };
  // What became of the last title update, as the stream lists carry it (none: as the service sent it).
  const titles = { 1: ['title_refused', { answer: 'HTTP/1.0 400 Bad Request' }], 2: ['title_answered_late', { seconds: 7 }], 3: ['title_from_the_future', {}] };
  // A server too slow for output 7: worded against what the stream carried, not its nominal bitrate.
  const slow = { host: 'slow.test', port: 8000, taken_kbps: 2, carried_kbps: 5, bitrate: 96, seconds: 12 };
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      let message = null;
      try {
        message = JSON.parse(m);
      } catch {
        return ws.send(m);
      }
      if (!Array.isArray(message.streams)) return ws.send(m);
      message.streams.forEach((entry, i) => {
        if (!entry || !entry.status) return;
        if (counts[i + 1] === undefined) delete entry.status.blocks_lost;
        else entry.status.blocks_lost = counts[i + 1];
        if (titles[i + 1]) [entry.status.title_code, entry.status.title_args] = titles[i + 1];
        if (i + 1 === 7) Object.assign(entry.status, { state: 'error', error_code: 'server_too_slow', error_args: slow, error_message: 'too slow' });
      });
      return ws.send(JSON.stringify(message));
    });
  });
  await page.goto(base);
  same(await until(async () => (await view(page)) === 'application' && 'application'), 'application', 'a tab with its stream lists rewritten opens the application');
  const lang = await page.evaluate(() => document.documentElement.lang);
  await page.click('#nav-streams');
  const shown = () => page.evaluate(() => [1, 2, 3, 4, 5, 6].map((id) => {
    const e = document.getElementById(`stream-${id}-lost`);
    return e.hidden ? '' : e.textContent;
  }));
  const worded = texts['streams.blocksLost'][lang].replace('{n}', '1234');
  const seen = await until(async () => { const s = await shown(); return s[0] && s; }, 5000);
  same(seen, [worded, '', '', '', '', ''], 'the row of an output that lost blocks says how many, in the page\'s language; the others (none, no count, no whole count) say nothing');
  same(await page.evaluate(() => document.getElementById('stream-1-state').dataset.state), 'connected', 'beside the state the output is in');
  await axeCheck(page, 'the streams panel with lost blocks');
  counts[1] = 0;
  same(await until(async () => { const s = await shown(); return !s[0] && s; }, 5000), ['', '', '', '', '', ''],
    'a count back to 0 (a new connection) takes the figure away');
  // A title update that went wrong is worded under the output's row, in the page's language; a code this
  // page does not know is named, never left out; a later title taken in time ("") clears it.
  const titleNotes = () => page.evaluate(() => [1, 2, 3, 4].map((id) => {
    const e = document.getElementById(`stream-${id}-title`);
    return e.hidden ? '' : e.textContent;
  }));
  same(await titleNotes(), [reasons['streams.title.title_refused'][lang].replace('{answer}', 'HTTP/1.0 400 Bad Request'),
    reasons['streams.title.title_answered_late'][lang].replace('{seconds}', '7'),
    reasons['streams.title.other'][lang].replace('{code}', 'title_from_the_future'), ''],
  'the rows word what became of their last title update');
  const slowText = reasons['streams.error.server_too_slow'][lang].replace('{server}', 'slow.test:8000').replace('{taken_kbps}', '2')
    .replace('{carried_kbps}', '5').replace('{seconds}', '12');
  same(await text(page, '#stream-7-message'), slowText, 'a server too slow is worded with what the stream carried');
  titles[1] = ['', {}];
  check(Boolean(await until(async () => (await titleNotes())[0] === '', 5000)), 'a later title taken in time clears the row\'s note');
  same(errors, [], 'no script errors in the tab with rewritten stream lists');
  await page.close();
}

// Output 4 in the editor of both tabs; its name as a tab's status row shows it.
const rowName = (tab, id) => text(tab.page, `#stream-${id} .stream-name`);
const saveNote = (tab) => tab.page.evaluate(() => {
  const e = document.getElementById('stream-save-note');
  return { text: e.textContent, outcome: e.dataset.outcome, role: e.getAttribute('role') };
});
const storedOf = (tab, id) => [...tab.sockets[0].received].reverse()
  .find((f) => ['vantorel.devices.list', 'vantorel.streams.list'].includes(f.message.type))?.message.streams[id - 1].config;

async function streamEditorStep(a, b) {
  for (const tab of [a, b]) await tab.page.click('#nav-streams');
  // The tab that acts is brought to the front: a pointer action in a tab behind another waits for
  // animation frames that do not come (about 2 s each).
  await a.page.bringToFront();
  const setsSent = () => a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.stream.set').length;
  // A save too large for one message: refused beside the editor, the text kept through two list polls.
  await a.page.click('#stream-4-edit');
  const long = 'A long description. '.repeat(900);
  await a.page.fill('#stream-station_desc', long);
  const setsBefore = setsSent();
  await a.page.click('#stream-save');
  const refused = await saveNote(a);
  check(refused.outcome === 'refused' && refused.role === 'alert' && refused.text.includes('16384'), 'a save over 16384 bytes is refused beside the editor', JSON.stringify(refused));
  same(await text(a.page, '#app-error'), '', 'not at the top of the page');
  same(setsSent(), setsBefore, 'and nothing is sent');
  const lists = () => a.sockets[0].received.filter((f) => f.message.type === 'vantorel.streams.list').length;
  const listsThen = lists();
  check(Boolean(await until(() => lists() >= listsThen + 2, 5000)), 'two list polls come meanwhile');
  same((await a.page.inputValue('#stream-station_desc')).length, long.length, 'the typed description stays in the editor');
  same((await saveNote(a)).text, refused.text, 'and so does the refusal');

  // Another output over unsaved edits: the page asks, and declined nothing changes.
  a.answer = false;
  await a.page.click('#stream-5-edit');
  check(a.dialogs.length === 1 && a.dialogs[0].includes('4'), 'opening output 5 over unsaved edits of output 4 asks first', JSON.stringify(a.dialogs));
  check((await text(a.page, '#stream-editor-title')).includes('4') && (await a.page.inputValue('#stream-station_desc')).length === long.length,
    'declined, the editor keeps output 4 and its edits');

  // Mended and saved: the editor says so, and the other tab's lists carry it.
  await a.page.fill('#stream-station_desc', 'Evening programme');
  await a.page.fill('#stream-port', '8100');
  await a.page.click('#stream-save');
  check(Boolean(await until(async () => { const n = await saveNote(a); return n.outcome === 'saved' && n.text.includes('4') && n.role === 'status' && n; }, 5000)),
    'the mended save is taken and said so', JSON.stringify(await saveNote(a)));
  check(Boolean(await until(() => { const c = storedOf(b, 4); return c && c.station_desc === 'Evening programme' && c.port === 8100; }, 5000)),
    'tab B hears the saved output 4');

  // Tab B renames output 4 and has not saved it when tab A saves another port: B's save asks before it
  // overwrites the port, and said so it sends its rename alone, so A's port stays.
  await b.page.bringToFront();
  await b.page.click('#stream-4-edit');
  await b.page.fill('#stream-name', 'Renamed in B');
  await a.page.bringToFront();
  await a.page.fill('#stream-port', '8200');
  await a.page.click('#stream-save');
  check(Boolean(await until(async () => (await saveNote(a)).outcome === 'saved', 5000)), 'tab A saves its port', JSON.stringify(await saveNote(a)));
  check(Boolean(await until(() => storedOf(b, 4)?.port === 8200, 5000)), 'tab B hears the port tab A gave output 4');
  same([await b.page.inputValue('#stream-name'), await b.page.inputValue('#stream-port')], ['Renamed in B', '8100'],
    'while its editor keeps its own edit and the port it was filled with');
  await b.page.bringToFront();
  b.dialogs.length = 0;
  b.answer = false;
  await b.page.click('#stream-save');
  const asked = await until(() => b.dialogs[0], 5000);
  check(Boolean(asked) && asked.includes('4') && asked.includes(await text(b.page, 'label[for="stream-port"]')),
    'B\'s save over the new port asks first, naming the field changed elsewhere', JSON.stringify(b.dialogs));
  const declined = await until(async () => { const n = await saveNote(b); return n.outcome === 'conflict' && n.text.includes('4') && n; }, 5000);
  check(Boolean(declined), 'declined, the editor says it was not saved', JSON.stringify(await saveNote(b)));
  same([await rowName(a, 4), storedOf(a, 4)?.port], ['Stream 4', 8200], 'and output 4 keeps its name and A\'s port');
  same(await b.page.inputValue('#stream-name'), 'Renamed in B', 'B\'s edit stays');
  b.answer = true;
  const sentFrom = b.sockets[0].sent.length;
  await b.page.click('#stream-save');
  const taken = await until(() => { const c = storedOf(a, 4); return c && c.name === 'Renamed in B' && c; }, 5000);
  same(taken && [taken.name, taken.port], ['Renamed in B', 8200], 'accepted, B\'s rename is saved and A\'s port stays');
  // (The save goes out as before, is refused again, and said so goes out once more: the last one counts.)
  const resent = b.sockets[0].sent.slice(sentFrom).filter((f) => f.message.type === 'vantorel.stream.set').at(-1);
  same(resent && [resent.message.config.port, resent.message.base], [8200, { name: 'Stream 4' }],
    'B sent its rename alone over what is in force, with the name it began from');
  check(Boolean(await until(async () => (await saveNote(b)).outcome === 'saved', 5000)), 'and B says it is saved', JSON.stringify(await saveNote(b)));
  same(await b.page.inputValue('#stream-port'), '8200', 'B\'s editor shows the port in force');
  b.answer = false;
  await b.page.bringToFront(); // as the tabs were
}

async function titleStep(a, b) {
  for (const tab of [a, b]) await tab.page.click('#nav-title');
  await a.page.fill('#title-set-title', 'Harbour Lights');
  await a.page.fill('#title-set-artist', 'Quay Band');
  await a.page.click('#title-send');
  const line = 'Quay Band - Harbour Lights';
  for (const tab of [a, b]) {
    check(Boolean(await until(async () => (await text(tab.page, '#title-now-formatted')) === line, 5000)), `tab ${tab.name} shows the typed title`,
      await text(tab.page, '#title-now-formatted'));
  }
  check((await text(b.page, '#title-now-time')) !== '—', 'with the time it was taken');
  const onServer = await until(async () => (await icecastTitle('/live')) === line, 10000);
  check(Boolean(onServer), 'icecast2 shows the title on the mount', await icecastTitle('/live'));

  // The UDP source on a port of the test's choosing, bound to loopback.
  await a.page.click('#title-udp-on');
  await a.page.fill('#title-udp-port', udpPort);
  await a.page.fill('#title-udp-bind', '127.0.0.1');
  await a.page.click('#title-sources-save');
  const sentConfig = await until(() => a.sockets[0].sent.find((f) => f.message.type === 'vantorel.metadata.config.set'));
  same(sentConfig && [Object.keys(sentConfig.message.config).sort(), sentConfig.message.base],
    [['udp_bind', 'udp_enabled', 'udp_port'], { udp_enabled: false, udp_port: 9154, udp_bind: '0.0.0.0' }],
    'the title sources go out with the three fields changed and what they held before');
  check(Boolean(await until(() => b.page.isChecked('#title-udp-on'), 5000)), 'tab B shows UDP switched on');
  const socket = dgram.createSocket('udp4');
  const udpLine = 'Pier Choir - Low Tide';
  // The listener starts with the configuration: the datagram is sent again until a tab shows it.
  const heard = await until(async () => {
    socket.send(udpLine, Number(udpPort), '127.0.0.1');
    return (await text(a.page, '#title-now-formatted')) === udpLine;
  }, 10000);
  socket.close();
  check(Boolean(heard), 'a UDP datagram to the title port shows in tab A', await text(a.page, '#title-now-formatted'));
  check(Boolean(await until(async () => (await text(b.page, '#title-now-formatted')) === udpLine, 5000)), 'and in tab B');
  same(await text(b.page, '#title-now-source'), 'UDP', 'with UDP as its source');
}

// The title sources as both tabs show them: what fails says why, in red, and what works says so. Tab A is
// on the Title panel with UDP listening on the test's port (titleStep).
async function titleSourcesStep(a, b, fixtures) {
  for (const tab of [b, a]) await tab.page.click('#nav-title');
  // Tab A is typed into: in front, its clicks do not wait for the frames a tab behind gets seldom.
  await a.page.bringToFront();
  // Both lines in one look: what each says, whether it is red, and the state and reason behind it.
  const lines = (tab) => tab.page.evaluate(() => Object.fromEntries(['file', 'udp'].map((k) => {
    const line = document.getElementById(`title-${k}-state`);
    return [k, line && { state: line.dataset.state, problem: line.dataset.problem, red: line.classList.contains('error'), text: line.textContent }];
  })));
  const matches = (line, want) => line && line.state === want.state && line.problem === (want.problem || '') &&
    line.red === (want.state === 'failed') && line.text.length > 0;
  const expectStates = async (what, file, udp) => {
    for (const tab of [a, b]) {
      const shown = await until(async () => { const l = await lines(tab); return matches(l.file, file) && matches(l.udp, udp) && l; }, 10000);
      check(Boolean(shown), `tab ${tab.name} shows ${what}${shown ? `: "${shown.file.text}" / "${shown.udp.text}"` : ''}`, JSON.stringify(await lines(tab)));
    }
  };
  const titleFile = path.join(fixtures, 'now-playing.txt');

  await a.page.check('#title-file-on');
  await a.page.fill('#title-file-path', titleFile);
  await a.page.fill('#title-file-poll', '200');
  await a.page.fill('#title-udp-bind', 'localhost');
  await a.page.click('#title-sources-save');
  await expectStates('a watched file that does not exist and a host name as the bind address, in red',
    { state: 'failed', problem: 'missing' }, { state: 'failed', problem: 'not_an_address' });
  const udpLine = await text(a.page, '#title-udp-state');
  check(udpLine.includes('127.0.0.1'), 'the bind failure names an address that would do', udpLine);

  // The playout writes the file (beside it, then renamed into place): the source works and its title shows.
  fs.writeFileSync(`${titleFile}.tmp`, 'Dock Singers - Slack Water');
  fs.renameSync(`${titleFile}.tmp`, titleFile);
  await expectStates('the watched file read once it exists', { state: 'on' }, { state: 'failed', problem: 'not_an_address' });
  check(Boolean(await until(async () => (await text(b.page, '#title-now-formatted')) === 'Dock Singers - Slack Water', 5000)),
    'tab B shows the title from the file');
  // The file turns into something that cannot be read: shown without any change of the settings.
  fs.rmSync(titleFile);
  fs.mkdirSync(titleFile);
  await expectStates('a folder in place of the watched file', { state: 'failed', problem: 'not_regular' }, { state: 'failed', problem: 'not_an_address' });

  // The address mended and the file switched off: the listener works again.
  await a.page.uncheck('#title-file-on');
  await a.page.fill('#title-udp-bind', '127.0.0.1');
  await a.page.click('#title-sources-save');
  await expectStates('the listener on its address', { state: 'off' }, { state: 'on' });
  const listening = await text(b.page, '#title-udp-state');
  check(listening.includes('127.0.0.1') && listening.includes(udpPort), 'tab B names the address and port listened on', listening);
  const socket = dgram.createSocket('udp4');
  const pier = 'Pier Choir - Low Tide';
  const heard = await until(async () => {
    socket.send(pier, Number(udpPort), '127.0.0.1');
    return (await text(b.page, '#title-now-formatted')) === pier;
  }, 10000);
  socket.close();
  check(Boolean(heard), 'the listener hears datagrams again after the failed bind');
  // Tab B in front again, as the steps after this one expect (its meters draw only there).
  await b.page.bringToFront();
}

// Two tabs save the title sources: each save sends only what its form changed, with what the form showed
// ("base"), so a field the other tab changed meanwhile stays as that tab set it; a field both changed is
// not saved over the other tab's value unless the operator says so.
async function titleSourcesTwoTabsStep(a, b) {
  for (const tab of [b, a]) await tab.page.click('#nav-title');
  await a.page.bringToFront();
  const note = (tab) => tab.page.evaluate(() => {
    const n = document.getElementById('title-sources-note');
    return { outcome: n.dataset.outcome, text: n.textContent };
  });
  const poll = await a.page.inputValue('#title-file-poll');
  await a.page.fill('#title-file-poll', '300');
  await b.page.fill('#title-file-path', '/tmp/another-title.txt');
  await b.page.fill('#title-file-poll', '400');
  await b.page.click('#title-sources-save');
  check(Boolean(await until(async () => (await note(b)).outcome === 'saved', 5000)), 'tab B saves its title sources', JSON.stringify(await note(b)));
  const sentFrom = a.sockets[0].sent.length;
  a.answer = false;
  const dialogs = a.dialogs.length;
  await a.page.click('#title-sources-save');
  const refused = await until(async () => { const n = await note(a); return n.outcome === 'conflict' && n; }, 5000);
  const label = texts['title.file.poll'][await a.page.evaluate(() => document.documentElement.lang)];
  check(Boolean(refused) && refused.text.includes(label), 'tab A, whose poll interval tab B changed meanwhile, is refused and told which field', JSON.stringify(await note(a)));
  same(a.dialogs.length, dialogs + 1, 'after being asked whether to save over it');
  const sent = a.sockets[0].sent.slice(sentFrom).find((f) => f.message.type === 'vantorel.metadata.config.set');
  same(sent && [sent.message.config, sent.message.base], [{ file_poll_ms: 300 }, { file_poll_ms: Number(poll) }], 'tab A sent only its change, with what it showed');
  same([await b.page.inputValue('#title-file-poll'), await b.page.inputValue('#title-file-path')], ['400', '/tmp/another-title.txt'],
    'tab B\'s settings stay');
  a.answer = true;
  await a.page.click('#title-sources-save');
  check(Boolean(await until(async () => (await note(a)).outcome === 'saved', 5000)), 'said so, tab A saves over it', JSON.stringify(await note(a)));
  check(Boolean(await until(async () => (await b.page.inputValue('#title-file-poll')) === '300', 5000)), 'tab B shows tab A\'s poll interval');
  same(await b.page.inputValue('#title-file-path'), '/tmp/another-title.txt', 'and still its own file, which tab A never sent');
  a.answer = false;

  // A UDP port another program holds: the listener tries again by itself and says so, and listens once the
  // port is free, without a change of the settings.
  const holder = dgram.createSocket('udp4');
  await new Promise((resolve) => holder.bind(0, '127.0.0.1', resolve));
  const held = holder.address().port;
  await a.page.fill('#title-udp-port', String(held));
  await a.page.click('#title-sources-save');
  const lang = await a.page.evaluate(() => document.documentElement.lang);
  const retrying = texts['title.retrying'][lang].replace('{seconds}', '5');
  for (const tab of [a, b]) {
    const shown = await until(() => tab.page.evaluate(() => {
      const line = document.getElementById('title-udp-state');
      return line.dataset.problem === 'port_in_use' && line.textContent;
    }), 5000);
    check(Boolean(shown) && shown.includes(retrying), `tab ${tab.name} shows the port taken and that the listener tries again every 5 s`, String(shown));
  }
  holder.close();
  for (const tab of [a, b]) {
    const listening = await until(async () => (await attr(tab.page, '#title-udp-state', 'data-state')) === 'on' && text(tab.page, '#title-udp-state'), 10000);
    check(Boolean(listening) && listening.includes(String(held)), `tab ${tab.name} shows the listener on the freed port`, String(listening));
  }
  const socket = dgram.createSocket('udp4');
  const line = 'Harbour Bell - Freed Port';
  const heard = await until(async () => {
    socket.send(line, held, '127.0.0.1');
    return (await text(b.page, '#title-now-formatted')) === line;
  }, 10000);
  socket.close();
  check(Boolean(heard), 'the listener hears datagrams on the freed port');
  // The title the pictures expect, as before.
  const again = dgram.createSocket('udp4');
  await until(async () => {
    again.send('Pier Choir - Low Tide', held, '127.0.0.1');
    return (await text(b.page, '#title-now-formatted')) === 'Pier Choir - Low Tide';
  }, 10000);
  again.close();
  await b.page.bringToFront();
}

// The plug-in list marks, with the reason, what this host cannot load, and no slot offers a load of it:
// Debian's VST3 plug-ins (none has a VST2 entry or a VST2 build of the same name) and a text file named
// like a plug-in in a folder added to the scan.
async function pluginMarksStep(a, b, fixtures) {
  await a.page.bringToFront();
  await a.page.click('#nav-plugins');
  const ZAM = '/usr/lib/vst3/ZamComp.vst3';
  const rows = () => a.page.evaluate(() => [...document.querySelectorAll('#vst-plugins tr')].map((tr) => ({
    path: tr.querySelector('.path')?.textContent, format: tr.children[1]?.textContent, unloadable: tr.dataset.unloadable ?? '',
    reason: tr.lastElementChild?.textContent, red: tr.lastElementChild?.classList.contains('error'),
  })));
  const listed = await until(async () => (await a.page.evaluate(() => document.querySelector('#vst-scan-state')?.dataset.scanning === 'false')) &&
    (await rows()).some((r) => r.path === ZAM) && rows(), 30000);
  check(Boolean(listed), 'the scan lists ZamComp.vst3');
  const debian = (listed || []).filter((r) => r.path.startsWith('/usr/lib/'));
  const vst3 = debian.filter((r) => r.format === 'vst3');
  check(vst3.length > 0 && vst3.every((r) => r.unloadable === 'no_vst2_companion' && r.red && r.reason.includes('VST2')),
    `every Debian VST3 entry (${vst3.length}) is marked: no VST2 companion, with the reason`, JSON.stringify(vst3.find((r) => r.unloadable !== 'no_vst2_companion')));
  check(debian.filter((r) => r.format === 'vst2').every((r) => r.unloadable === '' && !r.red),
    'the Debian VST2 builds are not marked', JSON.stringify(debian.find((r) => r.format === 'vst2' && r.unloadable)));
  const option = (p) => a.page.evaluate((v) => {
    const o = [...document.querySelectorAll('#vst-slot-1-choice option')].find((x) => x.value === v);
    return o && { disabled: o.disabled, text: o.textContent };
  }, p);
  const zamOption = await option(ZAM);
  check(zamOption?.disabled === true, 'slot 1 shows ZamComp.vst3 but cannot choose it', JSON.stringify(zamOption));
  // Even picked by force, a marked entry is not sent to the service.
  await a.page.evaluate((v) => { document.getElementById('vst-slot-1-choice').value = v; }, ZAM);
  await a.page.click('#vst-slot-1-load');
  same(a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.vst.slot.load').length, 0, 'no load of a marked entry is sent');

  const broken = path.join(fixtures, 'plug-ins', 'Broken-vst.so');
  fs.mkdirSync(path.dirname(broken));
  fs.writeFileSync(broken, 'this is a text file, not a plug-in\n');
  await a.page.evaluate((folder) => window.vantorel.send({ type: 'vantorel.vst.scanpath.add', path: folder }), path.dirname(broken));
  const marked = await until(async () => (await rows()).find((r) => r.path === broken && r.unloadable), 30000);
  check(marked?.unloadable === 'not_a_library' && marked.red, 'a text file named Broken-vst.so in an added folder is marked: not a shared library', JSON.stringify(marked));
  check((await option(broken))?.disabled === true, 'and no slot can choose it');
  await b.page.bringToFront();
}

async function codecAndPasswordStep(a, b) {
  for (const tab of [a, b]) await tab.page.click('#nav-streams');
  await a.page.click('#stream-1-edit');
  await a.page.selectOption('#stream-codec', 'opus');
  same(await a.page.evaluate(() => [...document.querySelectorAll('#stream-sample_rate option')].map((o) => o.value)), ['48000'],
    'with Opus the rate list offers only 48000');
  await a.page.selectOption('#stream-codec', 'aac');
  const aacRates = await a.page.evaluate(() => [...document.querySelectorAll('#stream-bitrate option')].map((o) => Number(o.value)));
  check(aacRates.length > 0 && aacRates.every((r) => [64, 96, 128, 160, 192, 256, 320].includes(r)), 'with AAC the bitrates come from the service\'s list', JSON.stringify(aacRates));
  // A bitrate the AAC encoder does not take (an editor whose list is out of date may offer it): the service
  // refuses the save, and the editor says why, with the bitrates it takes.
  await a.page.selectOption('#stream-channels', '1');
  await a.page.selectOption('#stream-sample_rate', '48000');
  const taken = await a.page.evaluate(() => [...document.querySelectorAll('#stream-bitrate option')].map((o) => Number(o.value)));
  const refusedRate = [320, 256, 192, 160, 128, 96, 64, 48, 32].find((r) => !taken.includes(r));
  await a.page.evaluate((r) => {
    const select = document.getElementById('stream-bitrate');
    select.append(new Option(`${r} kbps`, String(r)));
    select.value = String(r);
  }, refusedRate);
  const resultsBefore = a.sockets[0].received.filter((f) => f.message.type === 'vantorel.stream.set.result').length;
  await a.page.click('#stream-save');
  const answer = await until(() => a.sockets[0].received.filter((f) => f.message.type === 'vantorel.stream.set.result')[resultsBefore]?.message, 5000);
  same(answer && [answer.ok, answer.code, answer.args?.bitrate], [false, 'aac_bitrate_refused', refusedRate], `AAC at ${refusedRate} kbps mono is refused when it is saved`);
  const aacNote = await until(async () => { const n = await saveNote(a); return n.outcome === 'refused' && n; }, 5000);
  const aacLang = await a.page.evaluate(() => document.documentElement.lang);
  check(Boolean(aacNote) && answer && aacNote.text.startsWith(reasons['streams.refused.encoder'][aacLang].split('{reason}')[0]) &&
    aacNote.text.includes(`${refusedRate} kbps`) && aacNote.text.includes(`${answer.args.bitrates.join(', ')} kbps`),
  'the editor says why, with the bitrates the encoder takes', JSON.stringify([aacNote || await saveNote(a), answer]));
  await a.page.selectOption('#stream-channels', '2');
  await a.page.selectOption('#stream-codec', 'opus');
  await a.page.fill('#stream-password', 'not-the-password');
  await a.page.click('#stream-save');
  // The service's kind of failure, worded in the page's language with the server and the mount.
  const lang = await a.page.evaluate(() => document.documentElement.lang);
  const refused = reasons['streams.error.auth_failed'][lang].replace('{server}', `127.0.0.1:${icecastPort}`).replace('{mount}', '/live');
  for (const tab of [a, b]) {
    const failed = await until(async () => { const s = await streamState(tab); return s.state === 'error' && s.message && s; }, 15000);
    check(Boolean(failed) && failed.message === refused, `tab ${tab.name} shows a wrong password as "error" with its reason in the page's language`,
      JSON.stringify([failed || await streamState(tab), refused]));
  }
  // The right password and MP3 again: connected, stream 1 wears its "connected" mark through the panels'
  // pictures, where axe-core judges it in both colour modes.
  await a.page.bringToFront();
  await a.page.selectOption('#stream-codec', 'mp3');
  await a.page.fill('#stream-password', sourcePassword);
  await a.page.click('#stream-save');
  await b.page.bringToFront();
  for (const tab of [a, b]) {
    check(Boolean(await until(async () => (await streamState(tab)).state === 'connected', 15000)), `tab ${tab.name} shows stream 1 connected again`);
  }
}

async function recorderStep(a, b) {
  const lang = await a.page.evaluate(() => document.documentElement.lang);
  const relative = reasons['folders.refused.relative'][lang];
  await a.page.click('#nav-recorder');
  const polled = await until(() => a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.devices.list.request').length >= 1);
  check(Boolean(polled), 'the recorder panel asks for the device list while shown');
  check(Boolean(await until(async () => (await text(a.page, '#rec-default_path')) !== '—' && (await text(a.page, '#rec-default_path')))), 'the default folder shows');
  // A relative path: the service's refusal, and nothing sent.
  await a.page.fill('#rec-path', 'relative/folder');
  await a.page.click('#rec-save');
  same(await until(() => text(a.page, '#rec-error'), 5000), relative, 'a relative folder shows the service\'s refusal, its own reason in the page\'s language');
  same(a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.fileWriter.set').length, 0, 'and is not sent');
  // The folder through the chooser: typed there, opened, chosen.
  await a.page.click('#rec-browse');
  // It starts at the field's refused folder: the refusal, above the machine's drives.
  await until(() => a.page.evaluate(() => document.querySelectorAll('#folder-list li').length > 0), 5000);
  same(await text(a.page, '#folder-error'), relative, 'the chooser shows the refusal of a start it cannot list');
  await a.page.fill('#folder-path', 'also/relative');
  await a.page.click('#folder-go');
  same(await until(() => text(a.page, '#folder-error'), 5000), relative, 'the chooser shows the refusal too');
  await a.page.fill('#folder-path', recordings);
  await a.page.click('#folder-go');
  check(Boolean(await until(async () => (await a.page.inputValue('#folder-path')).startsWith(recordings) && !(await text(a.page, '#folder-error')), 5000)), 'the chooser opens the folder');
  await a.page.click('#folder-choose');
  check((await a.page.inputValue('#rec-path')).startsWith(recordings), 'the chosen folder fills the recorder\'s field', await a.page.inputValue('#rec-path'));
  const chosen = await a.page.inputValue('#rec-path');
  // A file typed as the folder: the service refuses it with its reason, which the panel shows in its own
  // words; the field keeps what was typed, the switch stays off.
  const aFile = path.join(recordings, 'a-file');
  fs.writeFileSync(aFile, 'not a folder');
  await a.page.fill('#rec-path', aFile);
  await a.page.click('#rec-save');
  const refusal = `${texts['rec.refused'][lang]}: ${reasons['rec.problem.cannot_create_folder'][lang].replace('{system}', reasons['errno.not_a_folder'][lang])}`;
  same(await until(async () => { const t = await text(a.page, '#rec-error'); return t && t !== texts['rec.saving'][lang] && t; }, 5000), refusal,
    'a file as the folder is refused with the service\'s reason, in the page\'s language');
  const refused = a.sockets[0].received.find((f) => f.message.type === 'vantorel.fileWriter.result');
  same(refused && refused.message.ok, false, 'the service answered the choice with "ok" false');
  same(await a.page.inputValue('#rec-path'), aFile, 'the typed folder stays in the field');
  same(await a.page.isChecked('#rec-on'), false, 'and recording stays off');
  await a.page.fill('#rec-path', chosen);
  same(await text(a.page, '#rec-error'), '', 'the refusal goes as soon as the folder it refused is changed');
  await a.page.click('#rec-save');
  const folderSent = await until(() => a.sockets[0].sent.find((f) => f.message.type === 'vantorel.fileWriter.set' && f.message.path === chosen));
  same(folderSent && [folderSent.message.enabled, folderSent.message.base], [undefined, { path: '' }], 'the folder goes out alone, with the folder shown before');
  same(await until(async () => (await text(a.page, '#rec-error')) === '' && (await text(a.page, '#rec-resolved_path')) === chosen && 'taken', 5000), 'taken',
    'the accepted folder is the one in use');
  await a.page.click('#rec-on');
  const sent = await until(() => a.sockets[0].sent.find((f) => f.message.type === 'vantorel.fileWriter.set' && f.message.enabled === true));
  same(sent && [sent.message.path, sent.message.base], [undefined, { enabled: false }], 'the switch goes out alone, with the switch shown before');
  const file = await until(async () => { const f = await text(a.page, '#rec-current_file'); return f && f !== '—' && f; }, 10000);
  check(Boolean(file), 'the recorder shows its current file');
  same(await attr(a.page, '#rec-writing', 'data-writing'), 'true', 'and that it is writing');
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => (d.isDirectory() ? walk(path.join(dir, d.name)) : [d.name]));
  check(Boolean(file) && walk(recordings).includes(file), 'the current file exists in the chosen folder', JSON.stringify(walk(recordings)));

  // Another folder while recording: the open file stays where it is, and the panel says the new folder
  // counts from the next file on.
  const next = path.join(recordings, 'next');
  await a.page.fill('#rec-path', next);
  await a.page.click('#rec-save');
  same(await until(() => text(a.page, '#rec-next_path'), 6000), next, 'a folder changed while recording shows as the folder from the next file on');
  same(await text(a.page, '#rec-resolved_path'), chosen, 'while the folder in use is still the one the file is in');
  // The new folder made unwritable (a file where the recorder's own folder goes), then the file being
  // written deleted with its day folder: the recorder notices, cannot open the next file, and says why.
  fs.mkdirSync(next, { recursive: true });
  fs.writeFileSync(path.join(next, 'vantorel'), 'in the way');
  const dayFolders = fs.readdirSync(path.join(chosen, 'vantorel'));
  for (const day of dayFolders) fs.rmSync(path.join(chosen, 'vantorel', day), { recursive: true });
  const failed = await until(async () => (await attr(a.page, '#rec-writing', 'data-failed')) === 'true' && 'failed', 8000);
  same(failed, 'failed', 'a recorder that cannot write shows it, not that it waits for audio');
  same(await text(a.page, '#rec-writing'), texts['rec.writing.failed'][lang], 'in the page\'s language');
  const reason = await text(a.page, '#rec-failure');
  const worded = reasons['rec.problem.cannot_open_folder'][lang].replace('{system}', reasons['errno.not_a_folder'][lang]);
  check(Boolean(reason) && reason.startsWith(`${worded} (`) && reason.includes(path.join(next, 'vantorel')), 'with the service\'s reason, in the page\'s language, and the file it concerns', reason);
  // The way cleared: the next attempt records in the new folder.
  fs.rmSync(path.join(next, 'vantorel'));
  const resumed = await until(async () => (await attr(a.page, '#rec-writing', 'data-writing')) === 'true' && await text(a.page, '#rec-resolved_path'), 8000);
  same(resumed, next, 'once the folder can be written, recording goes on there');
  same(await a.page.isVisible('#rec-failure'), false, 'and the reason is gone');
  same(await a.page.isVisible('#rec-next_path'), false, 'as is the folder from the next file on');
  check(fs.existsSync(path.join(next, 'vantorel')) && walk(path.join(next, 'vantorel')).some((f) => f.endsWith('.wav')), 'a file is written in the new folder');

  // Tab B chooses another folder while tab A shows the one before (and has begun typing a folder it did not
  // apply): A's switch sends the switch alone, so B's folder stays.
  await b.page.click('#nav-recorder');
  await a.page.fill('#rec-path', path.join(recordings, 'typed-in-a'));
  const third = path.join(recordings, 'third');
  await b.page.fill('#rec-path', third);
  await b.page.click('#rec-save');
  check(Boolean(await until(async () => (await text(b.page, '#rec-next_path')) === third || (await text(b.page, '#rec-resolved_path')) === third, 5000)),
    'tab B\'s folder is taken');
  await a.page.click('#rec-on');
  check(Boolean(await until(async () => (await attr(b.page, '#rec-writing', 'data-writing')) === 'false' && !(await b.page.isChecked('#rec-on')), 8000)),
    'tab A switches recording off');
  same([await text(b.page, '#rec-resolved_path'), await a.page.inputValue('#rec-path')], [third, path.join(recordings, 'typed-in-a')],
    'tab B\'s folder stays in force, and tab A keeps what it typed');
  // A's folder goes out against the folder its field showed when A began typing, not the one a device list
  // brought since: the service refuses it, naming the folder, and B's folder stays.
  const sentFrom = a.sockets[0].sent.length;
  await a.page.click('#rec-save');
  const conflict = texts['rec.conflict'][lang].replace('{fields}', texts['rec.path'][lang]);
  same(await until(async () => { const t = await text(a.page, '#rec-error'); return t && t !== texts['rec.saving'][lang] && t; }, 5000), conflict,
    'tab A\'s folder, typed before tab B saved its own, is refused naming the folder');
  const typedSent = a.sockets[0].sent.slice(sentFrom).find((f) => f.message.type === 'vantorel.fileWriter.set');
  same(typedSent && [typedSent.message.path, typedSent.message.base], [path.join(recordings, 'typed-in-a'), { path: next }],
    'it went out with the folder A\'s field showed when A began typing');
  same([await text(b.page, '#rec-resolved_path'), await a.page.inputValue('#rec-path')], [third, path.join(recordings, 'typed-in-a')],
    'tab B\'s folder stays in force, and tab A keeps what it typed');
  // Told so, A saves its folder over B's.
  await a.page.fill('#rec-path', next);
  await a.page.click('#rec-save');
  await a.page.click('#rec-on');
  check(Boolean(await until(async () => (await attr(a.page, '#rec-writing', 'data-writing')) === 'true' && (await text(a.page, '#rec-resolved_path')) === next, 8000)),
    'recording goes on in tab A\'s folder once it applies it');
}

// The highest output peak readout over a window of ms (the tick's peak may dip when a block is late).
async function outputPeak(tab, ms = 1000) {
  let highest = null;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = numberIn(await text(tab.page, '[data-key="out_peak_db_l"]'));
    if (v !== null && (highest === null || v > highest)) highest = v;
  }
  return highest;
}

// The output peak readout once it has settled: two windows in a row within half a dB of each other. A
// block the server's clock skipped can put a click into one window's readout, which the next one lacks.
// Not settled within ten windows: the last window's readout.
async function settledOutputPeak(tab) {
  let previous = await outputPeak(tab);
  for (let window = 1; window < 10; ++window) {
    const current = await outputPeak(tab);
    if (previous !== null && current !== null && Math.abs(current - previous) <= 0.5) return current;
    previous = current;
  }
  return previous;
}

async function pluginStep(a, b) {
  for (const tab of [a, b]) await tab.page.click('#nav-plugins');
  const found = await until(() => a.page.evaluate((eq) => document.querySelector('#vst-scan-state')?.dataset.scanning === 'false' &&
    [...document.querySelectorAll('#vst-slot-2-choice option')].some((o) => o.value === eq), EQ), 30000);
  check(Boolean(found), 'the scan lists the 3 Band EQ');
  check((await a.page.evaluate(() => document.querySelectorAll('#vst-plugins tr').length)) > 0, 'the scan list shows name, format, vendor and path rows');

  await a.page.selectOption('#vst-slot-2-choice', EQ);
  await a.page.click('#vst-slot-2-load');
  for (const tab of [a, b]) {
    const loaded = await until(() => tab.page.evaluate(() => {
      const card = document.getElementById('vst-slot-2');
      return card && card.dataset.name === '3 Band EQ' && card.querySelectorAll('.param').length;
    }), 15000);
    same(loaded, 6, `tab ${tab.name} shows "3 Band EQ" in slot 2 with six parameters`);
  }
  const master = await a.page.evaluate(() => [...document.querySelectorAll('#vst-slot-2 .param')].find((p) => p.dataset.name === 'Master')?.querySelector('input')?.id);
  check(Boolean(master), 'slot 2 has a "Master" parameter');
  // A fresh service runs its music bank's preset: every stage goes off, so the plug-in alone acts on the
  // tone (a leveller left on would pull the output towards its target while the test runs).
  const snapshot = [...a.sockets[0].received].reverse().find((f) => f.message.type === 'vantorel.params')?.message ?? {};
  const stages = Object.keys(snapshot).filter((kind) => snapshot[kind] && typeof snapshot[kind] === 'object' && 'enabled' in snapshot[kind]);
  check(stages.length > 20, 'the snapshot lists the stages', JSON.stringify(stages));
  for (const kind of stages) {
    await a.page.evaluate((k) => window.vantorel.send({ type: 'vantorel.enabled.set', kind: k === 'agc_r128' ? 'agc' : k, on: false }), kind);
  }
  await b.page.click('#nav-meters');
  const passed = await until(async () => { const p = await settledOutputPeak(b); return p !== null && Math.abs(p + 12) <= 1 && p; }, 10000);
  const peakText = await text(b.page, '[data-key="out_peak_db_l"]');
  check(/^−\d+,\d dBFS$/.test(peakText), 'the meters write the output peak with the minus sign and a decimal comma', peakText);
  check(Boolean(passed), 'with every other stage off the EQ at its defaults passes the tone (-12 dBFS)',
    `output ${await text(b.page, '[data-key="out_peak_db_l"]')}, input ${await text(b.page, '[data-key="in_peak_db_l"]')}, ` +
    `stages on: ${await b.page.evaluate(() => [...document.querySelectorAll('#meters dd')].filter((d) => d.textContent !== 'off').length)}`);
  await setRange(a.page, `#${master}`, 0);
  await until(async () => numberIn(await text(b.page, '[data-key="out_peak_db_l"]')) < passed - 20, 10000);
  const lowered = await until(async () => { const p = await settledOutputPeak(b); return p !== null && Math.abs(p - (passed - 24)) <= 1 && p; }, 10000);
  check(Boolean(lowered), '"Master" at 0 lowers the output peak readout by 24 ± 1 dB', `${passed} -> ${lowered ?? await outputPeak(b)}`);
  // Parameter changes are not broadcast: B sees the value with the list it asks for on opening.
  await b.page.click('#nav-plugins');
  check(Boolean(await until(() => b.page.evaluate((id) => document.getElementById(id)?.value === '0', master), 5000)), 'tab B shows Master at 0 after opening the panel');

  // A program number is whole, and one of the plug-in's programs: "2,5", -5 and one past its count are
  // refused beside the field; nothing is sent for them.
  const programSets = () => a.sockets[0].sent.filter((f) => f.message.type === 'vantorel.vst.slot.preset.set').map((f) => f.message.presetIndex);
  const programsBefore = programSets().length;
  const programs = Number(await attr(a.page, '#vst-slot-2-program', 'data-programs'));
  await a.page.bringToFront();
  for (const typed of ['2,5', '-5', String(programs || 1), '99999']) {
    await a.page.fill('#vst-slot-2-program', typed);
    await a.page.click('#vst-slot-2-program-set');
    const refusal = await text(a.page, '#vst-slot-2-program-refusal');
    check(Boolean(refusal), `a program number "${typed}" is refused beside its field (the plug-in has ${programs})`, String(refusal));
  }
  same(programSets().length, programsBefore, 'and no program change is sent for them');
  if (programs > 0) {
    await a.page.fill('#vst-slot-2-program', String(programs - 1));
    await a.page.click('#vst-slot-2-program-set');
    const last = await until(() => programSets().length > programsBefore && { index: programSets().at(-1) }, 5000);
    same(last && last.index, programs - 1, 'the last of its programs goes out');
    // (The slot's card may be built anew with the slot's update meanwhile: then there is no note at all.)
    same((await text(a.page, '#vst-slot-2-program-refusal')) ?? '', '', 'and the note is gone');
  }
  await b.page.bringToFront();
}

// A plug-in that faults in the running chain: every tab shows its slot as faulted with a way to load it
// again, and loading it again clears that everywhere.
async function faultedSlotStep(a, b) {
  await b.page.click('#nav-plugins');
  await a.page.evaluate((p) => window.vantorel.send({ type: 'vantorel.vst.slot.load', slot: 3, path: p }), faultingPlugin);
  for (const tab of [a, b]) {
    const shown = await until(() => tab.page.evaluate(() => {
      const card = document.getElementById('vst-slot-3');
      const alert = document.getElementById('vst-slot-3-fault');
      return card?.dataset.faulted === 'true' && alert?.getAttribute('role') === 'alert' && alert.textContent.length > 0 &&
        Boolean(document.getElementById('vst-slot-3-reload')) && alert.textContent;
    }), 20000);
    check(Boolean(shown), `tab ${tab.name} shows slot 3 as faulted with an alert and a button that loads it again`, String(shown));
  }
  await b.page.click('#vst-slot-3-reload');
  for (const tab of [a, b]) {
    const cleared = await until(() => tab.page.evaluate(() => {
      const card = document.getElementById('vst-slot-3');
      return card?.dataset.name === 'Test Gain' && card.dataset.faulted === undefined && !document.getElementById('vst-slot-3-fault');
    }), 15000);
    check(Boolean(cleared), `tab ${tab.name} shows slot 3 running again after loading it again`);
  }
  await a.page.click('#vst-slot-3-unload');
  check(Boolean(await until(() => b.page.evaluate(() => document.getElementById('vst-slot-3')?.dataset.name === ''), 15000)),
    'slot 3 is empty again in tab B');
}

const { default: outputTexts } = await import(new URL('../../../web/src/texts/outputs.js', import.meta.url).href);

// Loads the service refuses answer the tab that asked with the reason, which its plug-in panel shows at the
// slot in the page's language; the other tab shows nothing.
async function refusedLoadStep(a, b) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-refused-'));
  const notAPlugin = path.join(folder, 'notes.so');
  fs.writeFileSync(notAPlugin, `The station's notes, not a plug-in.\n${'-'.repeat(4096)}`);
  const lang = await a.page.evaluate(() => document.documentElement.lang);
  const wording = (reason) => outputTexts[`vst.refused.${reason}`][lang];
  const shownAt = (tab, slot) => tab.page.evaluate((n) => {
    const card = document.getElementById(`vst-slot-${n}`);
    const alert = document.getElementById(`vst-slot-${n}-refused`);
    return { reason: card?.dataset.refused ?? null, role: alert?.getAttribute('role') ?? null, text: alert?.textContent ?? null,
      detail: document.getElementById(`vst-slot-${n}-refused-detail`)?.textContent ?? null };
  }, slot);
  const refusals = () => a.sockets[0].received.filter((f) => f.message.type === 'vantorel.vst.load.refused').map((f) => f.message);

  for (const tab of [a, b]) await tab.page.click('#nav-plugins');
  await a.page.evaluate((p) => window.vantorel.send({ type: 'vantorel.vst.slot.load', slot: 4, path: p }), notAPlugin);
  const notLoadable = await until(async () => { const s = await shownAt(a, 4); return s.reason === 'not_loadable' && s; }, 10000);
  same(notLoadable && notLoadable.text, wording('not_loadable'), 'tab A shows why a file that is no plug-in was not loaded, in its language');
  check(notLoadable && notLoadable.role === 'alert' && notLoadable.detail.includes(notAPlugin), 'as an alert, with the file and the loader\'s words', JSON.stringify(notLoadable));

  // Every load of a copy after its file's first is a private copy, kept once it faulted: files are copied and
  // loaded until the service refuses one for the private copies all taken (eight at most: a bound).
  const entryFaulting = fs.readFileSync(entryFaultingPlugin);
  let taken = null;
  for (let file = 0; file < 4 && !taken; file++) {
    const copy = path.join(folder, `faulting-${file}.so`);
    fs.writeFileSync(copy, entryFaulting);
    for (let load = 0; load < 4 && !taken; load++) {
      const before = refusals().length;
      await a.page.evaluate((p) => window.vantorel.send({ type: 'vantorel.vst.slot.load', slot: 5, path: p }), copy);
      const answer = await until(() => refusals().length > before && refusals()[before], 10000);
      if (!answer) break;
      if (answer.reason === 'private_copies_taken') taken = answer;
    }
  }
  check(Boolean(taken), 'a copy is refused once the private copies are all taken', JSON.stringify(refusals().map((r) => r.reason)));
  const shown = await until(async () => { const s = await shownAt(a, 5); return s.reason === 'private_copies_taken' && s; }, 10000);
  same(shown && shown.text, wording('private_copies_taken'), 'tab A shows why the copy was not loaded, in its language');
  for (const slot of [4, 5]) same((await shownAt(b, slot)).reason, null, `tab B, which asked for nothing, shows no refusal at slot ${slot}`);
  fs.rmSync(folder, { recursive: true, force: true });
}

// The service stopped (SIGSTOP, as a deadlock looks from the page) right after it answered a ping, while a
// save of an output waits for its answer: the page notices within 8 s, shows the lost-connection banner,
// marks the stream rows, the meters and the recorder's state as stale, disables its controls and says that
// the save waits; once the service goes on (SIGCONT) the banner goes within 5 s and the save is answered.
async function stoppedServiceStep() {
  const { context } = await guardedContext(browser, { viewport: { width: 1280, height: 860 } }, origin);
  const tab = await openTab(context, 'S');
  const lang = await tab.page.evaluate(() => document.documentElement.lang);
  await tab.page.click('#nav-recorder');
  await until(async () => !['—', null].includes(await text(tab.page, '#rec-default_path')));
  await tab.page.click('#nav-streams');
  await until(() => tab.page.evaluate(() => document.getElementById('stream-1-state')?.dataset.state));
  await tab.page.click('#stream-1-edit');
  await tab.page.fill('#stream-name', 'Said while stopped');
  const look = () => tab.page.evaluate(() => {
    const banner = document.getElementById('banner');
    const note = document.getElementById('stream-save-note');
    return { channel: document.querySelector('main').dataset.channel, banner: banner.hidden ? '' : banner.textContent,
      stale: ['#streams-list', '#meters', '#rec-status'].map((s) => getComputedStyle(document.querySelector(s)).opacity),
      note: note.textContent, outcome: note.dataset.outcome, saveDisabled: document.getElementById('stream-save').disabled };
  });
  const pid = Number(servicePid);
  // The page's own ping, answered: the service is stopped the moment its pong arrives.
  const socket = tab.sockets[0];
  const pongs = () => socket.received.filter((f) => f.message.type === 'pong').length;
  const pongsBefore = pongs();
  let poll = 0;
  const stopped = new Promise((resolve) => {
    poll = setInterval(() => {
      if (pongs() <= pongsBefore) return;
      clearInterval(poll);
      process.kill(pid, 'SIGSTOP');
      resolve(Date.now());
    }, 1);
  });
  await tab.page.evaluate(() => window.vantorel.send({ type: 'ping' }));
  let giveUp = 0;
  const stoppedAt = await Promise.race([stopped, new Promise((resolve) => { giveUp = setTimeout(() => resolve(null), 5000); })]);
  clearInterval(poll);
  clearTimeout(giveUp);
  check(stoppedAt !== null, 'the service is stopped right after it answered a ping');
  if (stoppedAt === null) {
    await context.close();
    return;
  }
  let silent = null;
  let noticedAfter = null;
  try {
    await tab.page.click('#stream-save');
    silent = await until(async () => { const l = await look(); return l.channel === 'silent' && l.banner && l; }, 12000);
    noticedAfter = Date.now() - stoppedAt;
    console.log(`the stopped service was noticed after ${noticedAfter} ms`);
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  const goneOn = Date.now();
  check(Boolean(silent) && noticedAfter <= 8000, 'the page notices the stopped service within 8 s and shows the lost-connection banner',
    `${noticedAfter} ms: ${JSON.stringify(await look())}`);
  if (silent) {
    const heard = appTexts['app.notAnswering'][lang].split('{time}')[0];
    check(silent.banner.startsWith(heard), 'the banner says the service does not answer', silent.banner);
    same(silent.stale, ['0.5', '0.5', '0.5'], 'the stream rows, the meters and the recorder\'s state are marked stale');
    same([silent.outcome, silent.note], ['saving', texts['streams.savingSilent'][lang].replace('{n}', '1')], 'the save waiting for its answer says so');
    same(silent.saveDisabled, true, 'and the controls are disabled');
  }
  const back = await until(async () => { const l = await look(); return l.channel === 'up' && !l.banner && l; }, 5000);
  check(Boolean(back), `the banner goes within 5 s of SIGCONT (${Date.now() - goneOn} ms)`, JSON.stringify(await look()));
  same(back && back.stale, ['1', '1', '1'], 'and the figures are current again');
  const saved = await until(async () => { const l = await look(); return l.outcome === 'saved' && l; }, 10000);
  check(Boolean(saved), 'the save is answered once the service goes on', JSON.stringify(await look()));
  same(tab.errors, [], 'no script errors in tab S');
  await context.close();
}

const started = Date.now();
const lap = (what) => console.log(`${what}: ${Date.now() - started} ms`);

async function mainPhase() {
  // The title file and the plug-in fixture live here; the service runs on this machine and reads them.
  const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-outputs-'));
  try {
    await mainPhaseWith(fixtures);
  } finally {
    fs.rmSync(fixtures, { recursive: true, force: true });
  }
}

async function mainPhaseWith(fixtures) {
  const { context, foreign } = await guardedContext(browser, { colorScheme: 'dark', viewport: { width: 1280, height: 860 } }, origin);
  const a = await openTab(context, 'A');
  const b = await openTab(context, 'B');
  lap('tabs open');
  const probed = await streamsStep(a, b);
  lap('streams');
  await lostBlocksStep(context);
  await probed();
  lap('lost blocks (and ffprobe meanwhile)');
  await streamEditorStep(a, b);
  lap('stream editor');
  await titleStep(a, b);
  lap('title');
  await titleSourcesStep(a, b, fixtures);
  await titleSourcesTwoTabsStep(a, b);
  lap('title sources');
  await codecAndPasswordStep(a, b);
  lap('codec and password');
  await recorderStep(a, b);
  lap('recorder');
  await pluginMarksStep(a, b, fixtures);
  lap('plug-in marks');
  await pluginStep(a, b);
  lap('plug-ins');
  await faultedSlotStep(a, b);
  lap('faulted plug-in');
  await refusedLoadStep(a, b);
  lap('refused loads');

  for (const tab of [a, b]) {
    const holding = tab.frames.filter((f) => f.includes(sourcePassword));
    same(holding.length, 0, `no frame tab ${tab.name} received holds the source password (${tab.frames.length} frames, read through CDP)`);
    check(tab.frames.some((f) => f.includes('"password":"********"')), `tab ${tab.name} received the stored password as the mask`);
    same(tab.errors, [], `no script errors in tab ${tab.name}`);
  }
  // axe-core judges each panel with the screenshots below, in both colour modes and sizes.
  for (const id of ['streams', 'title', 'recorder', 'plugins']) {
    await a.page.click(`#nav-${id}`);
    await keyboardCheck(a.page, `the ${id} panel`);
  }
  await a.page.click('#nav-recorder');
  await a.page.click('#rec-browse');
  await until(() => a.page.evaluate(() => document.querySelectorAll('#folder-list li').length > 0));
  await axeCheck(a.page, 'the folder chooser');
  await a.page.keyboard.press('Escape');
  same(await a.page.evaluate(() => document.getElementById('folder-dialog')), null, 'Escape closes the folder chooser');
  same(foreign, [], 'the tabs fetch nothing from elsewhere');
  await context.close();
  lap('keyboard and axe-core');

  // Each panel in both colour modes (the service's setting, which the application follows over the
  // browser's scheme) and two sizes: one page per mode, resized for the second size.
  const panels = ['streams', 'title', 'recorder', 'plugins'];
  for (const scheme of ['light', 'dark']) {
    const { context: shotContext, foreign: shotForeign } = await guardedContext(browser, { colorScheme: scheme, viewport: { width: 1280, height: 860 } }, origin);
    await setColourMode(shotContext, base, scheme);
    const page = await shotContext.newPage();
    await page.goto(base);
    await until(async () => (await view(page)) === 'application');
    same(await page.evaluate(() => document.documentElement.dataset.mode), scheme, `the panels show in ${scheme} colours`);
    await page.evaluate(() => document.fonts.ready);
    // A panel is built when first shown and asks the service for its state: each picture waits for it.
    const filled = {
      streams: () => page.evaluate(() => document.getElementById('stream-1-state')?.dataset.state === 'connected'),
      title: async () => (await text(page, '#title-now-formatted')) === 'Pier Choir - Low Tide',
      recorder: async () => !['—', null].includes(await text(page, '#rec-default_path')),
      plugins: () => page.evaluate(() => document.getElementById('vst-slot-2')?.dataset.name === '3 Band EQ'),
    };
    const sightOf = { streams: '#stream-1-state', title: '#title-now-formatted', recorder: '#rec-writing', plugins: '#vst-scan-state' };
    for (const [w, h] of [[1280, 860], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      for (const id of panels) {
        await page.click(`#nav-${id}`);
        if (w === 1280) check(Boolean(await until(filled[id], 5000)), `the ${id} panel shows the service's state before its pictures (${scheme})`);
        // Chosen from the navigation, the panel comes into sight with its state (low in the navigation, it
        // used to open above the window).
        if (w === 1280) {
          const inSight = await page.evaluate((s) => {
            const box = document.querySelector(s).getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight;
          }, sightOf[id]);
          check(inSight, `the ${id} panel chosen from the navigation shows ${sightOf[id]} in the window (${scheme}, ${w}x${h})`);
        }
        await page.screenshot({ path: path.join(shots, `outputs-${id}-${scheme}-${w}x${h}.png`), fullPage: true });
        await axeCheck(page, `the ${id} panel (${scheme}, ${w}x${h})`);
      }
    }
    same(shotForeign, [], `the panels (${scheme}) fetch nothing from elsewhere`);
    await shotContext.close();
  }
  lap('screenshots');
  // Last: the service is stopped for a while, which a stream server and JACK notice too.
  await stoppedServiceStep();
  lap('a stopped service');
}

async function restoredPhase() {
  const { context } = await guardedContext(browser, {}, origin);
  const a = await openTab(context, 'A');
  await a.page.click('#nav-plugins');
  const slot = await until(() => a.page.evaluate(() => {
    const card = document.getElementById('vst-slot-2');
    const master = card && [...card.querySelectorAll('.param')].find((p) => p.dataset.name === 'Master');
    return card && card.dataset.name && { name: card.dataset.name, params: card.querySelectorAll('.param').length, master: master?.querySelector('input').value };
  }), 15000);
  same(slot, { name: '3 Band EQ', params: 6, master: '0' }, 'after the restart slot 2 holds the 3 Band EQ with Master at 0');
  same(a.errors, [], 'no script errors');
  await context.close();
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  if (phase === 'main') {
    fs.mkdirSync(shots, { recursive: true });
    await mainPhase();
  } else {
    await restoredPhase();
  }
} catch (e) {
  check(false, 'the run ends without an exception', e.stack || String(e));
} finally {
  await browser.close();
}
process.exit(failureCount() ? 1 : 0);
