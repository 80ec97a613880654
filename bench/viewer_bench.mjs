// How the viewer page keeps up, in headless Chromium (software drawing, no GPU, so the main-thread share is an
// upper bound).
//   node bench/viewer_bench.mjs RELAY STAND_IN [SECONDS]   the live view on a 60-packets-a-second stream once its
//                                                          30 s window is full, then the laps benchmarks below
//   node bench/viewer_bench.mjs laps [SECONDS]             the laps view only:
//     - two 2-minute laps by lap distance (about 7,200 points a series, five plots and the delta), the lap being
//       driven drawn live over the best while 60 packets a second arrive: animation frames and redraws a second,
//       the longest gap between frames, main-thread busy;
//     - a session of 40 laps opened, then one lap drawn over the best: milliseconds from click to drawn.
//   node bench/viewer_bench.mjs serve [PORT]                the page and its stand-in data, to try by hand
// The laps benchmarks use a small server of their own on loopback: the page's files from web/public, the
// relay's session API answered from generated laps, and a watch socket streaming the lap being driven.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, plotState, sleep, startRelay, startStandIn, stopAll } from '../web/test/harness.mjs';

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'web');

// ---- generated laps ----

// A car on a 4.5 km lap with five corners: lap distance after `t` seconds of a lap of `T` seconds, and its values.
const LENGTH_M = 4500;
const CORNERS = 5;
const DIP = 0.6;
function carAt(t, T, wobble = 0) {
  const w = (2 * Math.PI * CORNERS) / T;
  const x = t / T - (DIP / (2 * Math.PI * CORNERS)) * Math.sin(w * t + wobble * Math.sin(w * t));
  const rate = (1 - DIP * Math.cos(w * t)) / T;
  const accel = Math.sin(w * t);
  const speedMph = LENGTH_M * rate * 2.23694;
  const gear = Math.min(6, Math.max(1, Math.ceil(speedMph / 24)));
  return {
    x,
    vals: {
      Speed: speedMph,
      Throttle: accel > -0.2 ? Math.min(1, 0.4 + accel) : 0,
      Brake: accel < -0.3 ? Math.min(1, -accel) : 0,
      Gear: gear,
      SteeringWheelAngle: 0.9 * Math.max(0, -Math.cos(w * t)) * (Math.sin(w * t * 0.5) > 0 ? 1 : -1),
      RPM: 4000 + ((speedMph % 24) / 24) * 7000 + gear * 150,
    },
  };
}

const COLUMNS = ['t', 'x_pct', 'Speed', 'Throttle', 'Brake', 'Gear', 'SteeringWheelAngle', 'RPM'];

// Lap `n` of a session: about two minutes, a few tenths apart from lap to lap, sampled at 60 Hz.
function lapTime(n) {
  return 120 + 0.9 * Math.sin(n * 2.3) + 0.3 * Math.cos(n * 5.1);
}

// Made once each: the benchmark measures the page, not this server.
const made = new Map();
function lapColumns(n) {
  if (made.has(n)) return made.get(n);
  const T = lapTime(n);
  const cols = Object.fromEntries(COLUMNS.map((c) => [c, []]));
  for (let t = 0.004; t < T; t += 1 / 60) {
    const { x, vals } = carAt(t, T, 0.05 * Math.sin(n));
    cols.t.push(Number(t.toFixed(4)));
    cols.x_pct.push(Number(x.toFixed(6)));
    for (const c of COLUMNS.slice(2)) cols[c].push(Number(vals[c].toFixed(4)));
  }
  made.set(n, cols);
  return cols;
}
const answers = new Map();
function lapAnswer(room, id, lap) {
  const k = `${id}/${lap}`;
  if (!answers.has(k)) answers.set(k, JSON.stringify({ room, session: id, lap, columns: COLUMNS, ...lapColumns(lap) }));
  return answers.get(k);
}

function lapRecord(n) {
  const T = lapTime(n);
  const valid = n !== 1 && n % 13 !== 0;
  return {
    lap: n,
    time: T,
    valid,
    reason: n === 1 ? 'first lap' : valid ? null : 'reset',
    sectors: [T * 0.31, T * 0.36, T * 0.33].map((s, i) => s + 0.05 * Math.sin(n * (i + 1))),
    start: 1765800000 + (n - 1) * 121,
    end: 1765800000 + n * 121,
  };
}

// The room "bench": an earlier session of 40 laps and the one being driven, 3 laps in.
const ROOM = 'bench';
const EARLIER = { id: 'earlier', laps: 40, live: false, start: 1765790000 };
const LIVE = { id: 'now', laps: 3, live: true, start: 1765800000 };

function session(id) {
  return [EARLIER, LIVE].find((s) => s.id === id) ?? null;
}

// ---- the server ----

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html' };

function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache' });
  res.end(JSON.stringify(body));
}

function api(res, parts, csv) {
  // rooms/ROOM/sessions[/S[/laps[/N]]]
  const [room, sessions, id, laps, n] = parts;
  if (room !== ROOM || sessions !== 'sessions') return sendJson(res, 404, { error: 'No such room.' });
  if (id === undefined) {
    const list = [LIVE, EARLIER].map((s) => ({
      id: s.id,
      start: s.start,
      end: s.live ? null : s.start + s.laps * 121,
      live: s.live,
      laps: s.laps,
      packets: s.laps * 7200,
    }));
    return sendJson(res, 200, { room, sessions: list });
  }
  const s = session(id);
  if (!s) return sendJson(res, 404, { error: 'No such session.' });
  const count = s.laps;
  if (laps === undefined && csv) {
    res.writeHead(200, { 'Content-Type': 'text/csv' });
    res.write(['lap', ...COLUMNS].join(',') + '\n');
    for (let k = 1; k <= count; k++) {
      const c = lapColumns(k);
      for (let i = 0; i < c.t.length; i++) res.write([k, ...COLUMNS.map((name) => c[name][i])].join(',') + '\n');
    }
    return res.end();
  }
  if (laps !== 'laps') return sendJson(res, 404, { error: 'Not found.' });
  if (n === undefined) {
    const list = Array.from({ length: count }, (_, i) => lapRecord(i + 1));
    const valid = list.filter((l) => l.valid);
    const best = valid.reduce((b, l) => (b === null || l.time < b.time ? l : b), null);
    return sendJson(res, 200, { room, session: id, laps: list, best: best?.lap ?? null });
  }
  const lap = Number(n);
  if (!Number.isInteger(lap) || lap < 1 || lap > count) return sendJson(res, 404, { error: 'No such lap.' });
  const c = lapColumns(lap);
  if (csv) {
    res.writeHead(200, { 'Content-Type': 'text/csv' });
    const rows = [COLUMNS.join(',')];
    for (let i = 0; i < c.t.length; i++) rows.push(COLUMNS.map((name) => c[name][i]).join(','));
    return res.end(rows.join('\n') + '\n');
  }
  res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache' });
  return res.end(lapAnswer(room, id, lap));
}

function serveFile(res, file) {
  fs.readFile(file, (err, body) => {
    if (err) {
      res.writeHead(404);
      return res.end('Not found.\n');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
}

function route(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const p = url.pathname;
  if (p === '/' || p.startsWith('/room/')) return serveFile(res, path.join(web, 'public', 'index.html'));
  if (p.startsWith('/static/vendor/')) {
    return serveFile(res, path.join(web, 'node_modules', 'uplot', 'dist', path.basename(p)));
  }
  if (p.startsWith('/static/')) return serveFile(res, path.join(web, 'public', path.basename(p)));
  if (p.startsWith('/api/rooms/')) {
    const csv = p.endsWith('.csv');
    const parts = p
      .slice('/api/rooms/'.length, csv ? -4 : undefined)
      .split('/')
      .map(decodeURIComponent);
    return api(res, parts, csv);
  }
  res.writeHead(404);
  res.end('Not found.\n');
}

// A WebSocket text frame from the server (never masked).
function frame(text) {
  const body = Buffer.from(text);
  const n = body.length;
  const head = n < 126 ? Buffer.from([0x81, n]) : Buffer.from([0x81, 126, n >> 8, n & 255]);
  return Buffer.concat([head, body]);
}

// The watch socket: the car 2 s before the end of lap 4 of the live session, then lap 5 and on, 60 packets a
// second; a lap message as it crosses the line.
function watch(req, socket) {
  const accept = crypto
    .createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  const offered = (req.headers['sec-websocket-protocol'] ?? '').split(',').map((s) => s.trim());
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n` +
      (offered.includes('corvane') ? 'Sec-WebSocket-Protocol: corvane\r\n' : '') +
      '\r\n',
  );
  socket.write(frame('{"relay":"state","sender":"connected"}'));
  const t0 = performance.now() / 1000;
  let lap = LIVE.laps + 1;
  let lapStart = 2 - lapTime(lap);
  let k = 0;
  const timer = setInterval(() => {
    const due = performance.now() / 1000 - t0;
    for (; k / 60 <= due; k++) {
      const s = k / 60;
      if (s - lapStart >= lapTime(lap)) {
        socket.write(frame(JSON.stringify({ relay: 'lap', session: LIVE.id, ...lapRecord(lap) })));
        // The session's list has it from now on.
        LIVE.laps = Math.max(LIVE.laps, lap);
        lapStart += lapTime(lap);
        lap++;
      }
      const { x, vals } = carAt(s - lapStart, lapTime(lap));
      socket.write(frame(JSON.stringify({ ver: 1, t: s, x_pct: x - Math.floor(x), vals })));
    }
  }, 8);
  const end = () => {
    clearInterval(timer);
    socket.destroy();
  };
  socket.on('close', end);
  socket.on('error', end);
  socket.on('data', (d) => {
    // A close frame from the page.
    if ((d[0] & 0x0f) === 8) end();
  });
}

function startServer(port = 0) {
  const server = http.createServer(route);
  server.on('upgrade', (req, socket) => {
    if (new URL(req.url, 'http://localhost').pathname === '/watch') watch(req, socket);
    else socket.destroy();
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

// ---- measuring ----

async function metricsOf(page) {
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');
  return async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
}

// Animation frames for `ms`: how many, how many had a redraw (`changed()` reads what shows one), the longest gap.
function countFrames(page, ms, changed) {
  return page.evaluate(
    (ms, changed) =>
      new Promise((resolve) => {
        // eslint-disable-next-line no-new-func
        const read = new Function(`return (${changed})`);
        let count = 0;
        let draws = 0;
        let worst = 0;
        let last = read();
        const t0 = performance.now();
        let prev = t0;
        const tick = (t) => {
          count++;
          worst = Math.max(worst, t - prev);
          prev = t;
          const now = read();
          if (now !== last) {
            draws++;
            last = now;
          }
          if (t - t0 < ms) requestAnimationFrame(tick);
          else resolve({ count, draws, worst, elapsed: (t - t0) / 1000 });
        };
        requestAnimationFrame(tick);
      }),
    ms,
    changed,
  );
}

function report(frames, before, after) {
  const share = (k) => (((after[k] - before[k]) / frames.elapsed) * 100).toFixed(1);
  console.log(`animation frames a second  ${(frames.count / frames.elapsed).toFixed(1)}`);
  console.log(`redraws a second           ${(frames.draws / frames.elapsed).toFixed(1)}`);
  console.log(`longest frame gap          ${frames.worst.toFixed(1)} ms`);
  console.log(`main thread busy           ${share('TaskDuration')} % (script ${share('ScriptDuration')} %)`);
  console.log(`JavaScript heap            ${(after.JSHeapUsedSize / 2 ** 20).toFixed(1)} MiB`);
}

async function liveBench(browser, relayBin, standInBin, seconds) {
  const { address } = await startRelay(relayBin);
  startStandIn(standInBin, address, 'bench');
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 820 });
  const metrics = await metricsOf(page);
  await page.goto(`http://${address}/room/bench`, { waitUntil: 'load' });
  console.log('live view: filling the 30 s window…');
  await sleep(31000);
  const before = await metrics();
  const frames = await countFrames(page, seconds * 1000, "document.querySelector('#dash').dataset.until");
  const after = await metrics();
  const state = await plotState(page);
  const rate = await page.$eval('#rate', (el) => el.dataset.rate);
  console.log(`samples in the window      ${state.points}`);
  console.log(`packets a second           ${rate}`);
  report(frames, before, after);
  await page.close();
}

async function lapsBench(browser, seconds) {
  const server = await startServer();
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 820 });
    const metrics = await metricsOf(page);

    // The lap being driven over the best, live, once it is most of the way round: two laps of about 7,200
    // points each on every plot.
    await page.goto(`${base}/room/${ROOM}?view=laps`, { waitUntil: 'load' });
    console.log('laps view: waiting for the lap being driven to be most of the way round (about 2 minutes)…');
    await page.waitForFunction(
      () => {
        const o = document.querySelector('#overlay');
        if (o.dataset.lap !== 'live' || !/ 1$/.test(o.dataset.key ?? '')) return false;
        const [x, , lap] = document.querySelector('#ov-speed').plot.data;
        return lap.filter((v) => v !== null).length > 0.9 * x.length;
      },
      { timeout: 200000, polling: 500 },
    );
    const points = await page.$eval('#ov-speed', (el) => el.plot.data.map((s) => s.filter((v) => v !== null).length));
    console.log(`points a series            ${points[1]} (the best), ${points[2]} (the lap being driven)`);
    const before = await metrics();
    const frames = await countFrames(page, seconds * 1000, "document.querySelector('#overlay').dataset.version");
    const after = await metrics();
    report(frames, before, after);

    // A session of 40 laps opened from the list, then one lap drawn over the best: click to drawn.
    const drawn = (want) => `document.querySelector('#overlay').dataset.key === ${JSON.stringify(want)}`;
    const timed = (act, want) =>
      page.evaluate(
        (act, want) =>
          new Promise((resolve, reject) => {
            // eslint-disable-next-line no-new-func
            const done = new Function(`return (${want})`);
            const t0 = performance.now();
            // eslint-disable-next-line no-new-func
            new Function(act)();
            const poll = () => {
              if (performance.now() - t0 > 20000) return reject(new Error(`not drawn: ${want}`));
              // Drawn: the plots have the data, and a frame has been painted since.
              if (done()) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
              else requestAnimationFrame(poll);
            };
            poll();
          }),
        act,
        want,
      );
    const best = await (await fetch(`${base}/api/rooms/${ROOM}/sessions/${EARLIER.id}/laps`)).json();
    const open = best.best === 17 ? 18 : 17;
    // This server makes each lap's answer once: made before the clock starts.
    for (const n of [best.best, open]) {
      await (await fetch(`${base}/api/rooms/${ROOM}/sessions/${EARLIER.id}/laps/${n}`)).text();
    }
    const opened = await timed(
      `const s = document.querySelector('#session-pick'); s.value = ${JSON.stringify(EARLIER.id)};
       s.dispatchEvent(new Event('change'));`,
      `${drawn(`review ${EARLIER.id} null ${best.best} 01`)} &&
       document.querySelector('#lap-table').dataset.laps === '40'`,
    );
    const clicked = await timed(
      `document.querySelector('#lap-table tr[data-lap="${open}"] button[data-act="open"]').click();`,
      drawn(`review ${EARLIER.id} ${open} ${best.best} 11`),
    );
    console.log(`a session of 40 laps opened: its table and its best lap drawn in ${opened.toFixed(0)} ms`);
    console.log(`lap ${open} drawn over the best (lap ${best.best}), click to drawn: ${clicked.toFixed(0)} ms`);
    await page.close();
  } finally {
    server.close();
  }
}

const [first, second, third] = process.argv.slice(2);
if (first === 'serve') {
  const server = await startServer(Number(second ?? 8090));
  console.log(`http://127.0.0.1:${server.address().port}/room/${ROOM}`);
} else {
  if (!first) {
    console.error('usage: viewer_bench.mjs RELAY STAND_IN [SECONDS] | laps [SECONDS] | serve [PORT]');
    process.exit(2);
  }
  const lapsOnly = first === 'laps';
  const seconds = Number((lapsOnly ? second : third) ?? 10);
  let browser;
  try {
    browser = await launchBrowser();
    if (!lapsOnly) await liveBench(browser, first, second, seconds);
    await lapsBench(browser, seconds);
  } finally {
    await stopAll(browser);
  }
}
