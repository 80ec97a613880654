// The viewer page's laps view in headless Chromium, against the real relay (its session API and its lap
// messages) and the stand-in car, all on loopback.
//   node web/test/laps_browser.mjs RELAY STAND_IN
// A car driven from the page itself, 60 packets a second of laps of about 6 s, gives laps of known times: one
// that loses 0.5 s in one place, one at the full pace, one with a second and a half of packets missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, openPage, overflowing, startRelay, startStandIn, stopAll, tempFolder } from './harness.mjs';

const [relayBin, standInBin] = process.argv.slice(2);
if (!relayBin || !standInBin) {
  console.error('usage: laps_browser.mjs RELAY STAND_IN');
  process.exit(2);
}

// A room that needs percent-encoding in the page's address, the watch query and the API's paths.
const ROOM = 'lap car/1';
const STAND_IN_ROOM = 'stand in';
let browser;
let page;
let address;
const pageErrors = [];
const url = (p) => `http://${address}${p}`;
const roomPage = (room, query = '') => url('/room/' + encodeURIComponent(room) + query);

// GET from the relay, from node: [status, body text].
function get(p, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url(p), { headers }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve([res.statusCode, body]));
      })
      .on('error', reject);
  });
}

async function getJson(p) {
  const [status, body] = await get(p);
  assert.equal(status, 200, `${p}: ${body}`);
  return JSON.parse(body);
}

async function waitFor(what, fn, timeout = 20000, ...args) {
  await page.waitForFunction(fn, { timeout, polling: 100 }, ...args).catch(async () => {
    const said = await page.evaluate(
      () => `${document.querySelector('.status').innerText} | ${document.querySelector('#laps-note').textContent}`,
    );
    assert.fail(`${what} did not happen; the page says: ${said.replace(/\s+/g, ' ')}`);
  });
}

// The car: laps of L = 6 s at the full pace. It joins 1.2 s before the line; lap A crawls at 2/3 pace from 1 s to
// 2.5 s in (6.5 s); lap B is at the full pace (6 s); lap C too, but without packets from 2.5 s to 4 s in (more
// than the second the relay lets pass in a valid lap); then 1.5 s more. s is the car's clock; each lap's start on
// it below.
const L = 6;
const LAP_A = 1.2;
const LAP_B = LAP_A + 6.5;
const LAP_C = LAP_B + 6;
const END = LAP_C + 6 + 1.5;
const GAP = [LAP_C + 2.5, LAP_C + 4];
const distance = (u) => u / L - (0.6 / (2 * Math.PI)) * Math.sin((2 * Math.PI * u) / L);

// Drives the car into `room` from the page, reading what the page shows every few milliseconds:
// [{s, delta, rows, ref, refPoints, livePoints, liveDelta}], s on the car's clock.
function drive(room) {
  return page.evaluate(
    (address, room, L, LAP_A, LAP_B, LAP_C, END, GAP) =>
      new Promise((resolve, reject) => {
        const distance = (u) => u / L - (0.6 / (2 * Math.PI)) * Math.sin((2 * Math.PI * u) / L);
        // Seconds into its own lap at the full pace, at time s.
        const progress = (s) => {
          if (s < LAP_A) return L - LAP_A + s;
          if (s >= LAP_B) return (s - LAP_B) % L;
          const v = s - LAP_A;
          return v < 1 ? v : v < 2.5 ? 1 + ((v - 1) * 2) / 3 : v - 0.5;
        };
        const seen = [];
        const ws = new WebSocket(`ws://${address}/ws?room=${encodeURIComponent(room)}`);
        ws.onerror = () => reject(new Error('the lap car could not reach the relay'));
        ws.onopen = () => {
          const t0 = performance.now();
          let k = 0;
          const timer = setInterval(() => {
            const due = (performance.now() - t0) / 1000;
            for (; k / 60 <= due && k / 60 <= END; k++) {
              const s = k / 60;
              if (s > GAP[0] && s < GAP[1]) continue;
              const x = distance(progress(s));
              const u = x - Math.floor(x);
              const vals = {
                Speed: 100 + 50 * Math.sin(2 * Math.PI * u),
                Throttle: u,
                Brake: 1 - u,
                Gear: 1 + Math.floor(u * 6),
                SteeringWheelAngle: 0.3,
                RPM: 9000,
              };
              ws.send(JSON.stringify({ ver: 1, t: s, x_pct: u, vals }));
            }
            const speed = document.querySelector('#ov-speed').plot?.data ?? [];
            const delta = document.querySelector('#ov-delta').plot?.data?.[1] ?? [];
            const count = (a) => (a ?? []).filter((v) => v !== null).length;
            const lastDelta = delta.findLast?.((v) => v !== null) ?? null;
            seen.push({
              s: (k - 1) / 60,
              delta: document.getElementById('lt-delta').dataset.value,
              // Laps with a time: a lap still being driven may be listed too.
              rows: document.querySelectorAll('#lap-table td.time:not([data-seconds=""])').length,
              ref: document.querySelector('#overlay').dataset.ref,
              refPoints: count(speed[1]),
              livePoints: count(speed[2]),
              liveDelta: lastDelta,
            });
            if (k / 60 > END) {
              clearInterval(timer);
              ws.close();
              resolve(seen);
            }
          }, 15);
        };
      }),
    address,
    room,
    L,
    LAP_A,
    LAP_B,
    LAP_C,
    END,
    GAP,
  );
}


function parseCsv(text) {
  const [head, ...lines] = text.trim().split(/\r?\n/);
  return { head: head.split(','), rows: lines.map((l) => l.split(',').map((v) => (v === '' ? null : Number(v)))) };
}

// The relay's laps of the car's session, by what each was: {first, a, b, c}; and the session.
let session;
let laps;
let seen;

before(async () => {
  // Laps are found and served only by a relay that keeps sessions.
  ({ address } = await startRelay(relayBin, '127.0.0.1:0', ['--data-dir', tempFolder('corvane-laps-')]));
  startStandIn(standInBin, address, STAND_IN_ROOM);
  browser = await launchBrowser();
  page = await openPage(browser, pageErrors);
});

after(() => stopAll(browser));

test('laps in the table as the car crosses the line, at the relay\'s times; the delta to a slower lap', async () => {
  await page.goto(roomPage(ROOM, '?view=laps'), { waitUntil: 'load' });
  await waitFor('connected to the relay', () => document.querySelector('#conn').dataset.state === 'connected');
  seen = await drive(ROOM);

  // The relay's record of the session, once it has lap C done, and the page's table with it.
  const sessions = await getJson(`/api/rooms/${encodeURIComponent(ROOM)}/sessions`);
  session = sessions.sessions[0].id;
  const lapsPath = `/api/rooms/${encodeURIComponent(ROOM)}/sessions/${encodeURIComponent(session)}/laps`;
  let list;
  const byTime = (t) => list.laps.find((l) => l.time !== null && Math.abs(l.time - t) < 0.05);
  for (const until = Date.now() + 20000; ; ) {
    list = await getJson(lapsPath);
    laps = { a: byTime(6.5), b: byTime(6) };
    laps.c = laps.b && list.laps.find((l) => l.lap === laps.b.lap + 1 && l.reason !== 'unfinished');
    if (laps.c || Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(laps.a && laps.b && laps.c, `no laps A, B and C in ${JSON.stringify(list.laps)}`);
  await waitFor(
    'lap C in the table',
    (n) => {
      const cell = document.querySelector(`#lap-table tr[data-lap="${n}"] td.validity`);
      return cell !== null && !/unfinished/.test(cell.textContent);
    },
    20000,
    laps.c.lap,
  );

  // Each row as the relay has it: the same laps, the same times to the digit shown and in full.
  const rows = await page.$$eval('#lap-table tbody tr', (trs) =>
    trs.map((tr) => ({
      lap: Number(tr.dataset.lap),
      seconds: tr.querySelector('td.time').dataset.seconds,
      valid: tr.querySelector('td.validity').textContent,
    })),
  );
  const done = list.laps.filter((l) => l.reason !== 'unfinished');
  for (const l of done) {
    const row = rows.find((r) => r.lap === l.lap);
    assert.ok(row, `lap ${l.lap} is not in the table`);
    assert.equal(row.seconds, l.time === null ? '' : String(l.time), `lap ${l.lap}'s time`);
    assert.equal(row.valid.startsWith('yes'), l.valid, `lap ${l.lap}: "${row.valid}"`);
  }
  assert.ok(Math.abs(laps.a.time - 6.5) <= 0.005 && Math.abs(laps.b.time - 6) <= 0.005, JSON.stringify(laps));

  // As the car crossed the line: lap A in the table before lap B was over, lap B before lap C was.
  const firstWith = (n) => seen.find((v) => v.rows >= n)?.s ?? Infinity;
  const rowsAtB = list.laps.filter((l) => l.lap <= laps.a.lap && l.time !== null).length;
  assert.ok(firstWith(rowsAtB) >= LAP_B && firstWith(rowsAtB) < LAP_C, `lap A in the table at ${firstWith(rowsAtB)} s`);
  assert.ok(firstWith(rowsAtB + 1) >= LAP_C && firstWith(rowsAtB + 1) < END, `lap B at ${firstWith(rowsAtB + 1)} s`);

  // In lap B, against lap A (the best then, and the reference by default) drawn from the relay's record: the delta
  // ends at -0.5, on the lap timer and on the delta trace.
  const lapB = seen.filter((v) => v.s > LAP_B + 3 && v.s < LAP_C - 0.05);
  assert.ok(lapB.length > 50, `only ${lapB.length} readings in lap B`);
  for (const v of lapB) {
    assert.ok(v.delta !== '' && Math.abs(Number(v.delta) + 0.5) <= 0.02, `delta ${v.delta} at ${v.s.toFixed(3)} s`);
    assert.equal(v.ref, String(laps.a.lap), `the reference at ${v.s.toFixed(3)} s`);
    assert.ok(v.refPoints > 1000, `the reference lap drawn with ${v.refPoints} points at ${v.s.toFixed(3)} s`);
  }
  const end = lapB[lapB.length - 1];
  assert.ok(Math.abs(end.liveDelta + 0.5) <= 0.02, `the delta trace ends at ${end.liveDelta}`);
  assert.ok(end.livePoints > 0.9 * end.refPoints, `lap B drawn with ${end.livePoints} points`);
  assert.deepEqual(pageErrors, []);
});

test('a lap with packets missing: not valid, and a gap in the plots, not a line', async () => {
  const row = await page.$eval(`#lap-table tr[data-lap="${laps.c.lap}"] td.validity`, (td) => td.textContent);
  assert.equal(laps.c.valid, false);
  assert.match(row, /^no/);
  if (laps.c.reason) assert.equal(row, `no: ${laps.c.reason}`);

  // Lap C opened for review: no values where the car sent none.
  await page.click(`#lap-table tr[data-lap="${laps.c.lap}"] button[data-act="open"]`);
  await waitFor('lap C drawn', (n) => / 11$/.test(document.querySelector('#overlay').dataset.key) &&
    document.querySelector('#overlay').dataset.lap === String(n), 20000, laps.c.lap);
  const [x, , speed] = await page.$eval('#ov-speed', (el) => el.plot.data.map((c) => [...c]));
  const from = distance(2.5) * 100;
  const to = distance(4) * 100;
  const inside = x.map((v, i) => [v, speed[i]]).filter(([v]) => v > from + 0.5 && v < to - 0.5);
  const outside = x.map((v, i) => [v, speed[i]]).filter(([v]) => (v > 10 && v < from - 2) || (v > to + 2 && v < 90));
  assert.ok(inside.length > 10 && inside.every(([, s]) => s === null), 'values drawn where the car sent none');
  assert.ok(outside.every(([, s]) => s !== null), 'values missing where the car sent them');
  assert.deepEqual(pageErrors, []);
});

test('picking laps: a reference and a lap to review from the table, in the address, kept by a reload', async () => {
  await page.goto(roomPage(ROOM, '?view=laps'), { waitUntil: 'load' });
  await waitFor('the table', () => Number(document.querySelector('#lap-table').dataset.laps) >= 4);
  await page.click(`#lap-table tr[data-lap="${laps.a.lap}"] button[data-act="ref"]`);
  await page.click(`#lap-table tr[data-lap="${laps.b.lap}"] button[data-act="open"]`);
  const q = new URL(page.url()).searchParams;
  assert.deepEqual(
    [q.get('view'), q.get('session'), q.get('lap'), q.get('ref')],
    ['laps', session, String(laps.b.lap), String(laps.a.lap)],
  );
  const want = `review ${session} ${laps.b.lap} ${laps.a.lap} 11`;
  await waitFor('lap B drawn over lap A', (k) => document.querySelector('#overlay').dataset.key === k, 20000, want);
  // Drawn from the relay's record of both: the delta by distance ends at -0.5.
  const lastDelta = () =>
    page.$eval('#ov-delta', (el) => el.plot.data[1].findLast((v) => v !== null));
  const d = await lastDelta();
  assert.ok(Math.abs(d + 0.5) <= 0.02, `the delta of lap B over lap A ends at ${d}`);
  const table = () => page.$eval('#lap-table tbody', (el) => el.innerText);
  const before = await table();

  // A reload, or the link opened anew: the same view, the whole table.
  await page.reload({ waitUntil: 'load' });
  const drawn = (k) => document.querySelector('#overlay').dataset.key === k;
  await waitFor('the same view after a reload', drawn, 20000, want);
  assert.equal(await table(), before);
  assert.ok(Math.abs((await lastDelta()) + 0.5) <= 0.02);

  // Back: the view before the lap was opened.
  await page.goBack();
  const other = (n) => document.querySelector('#overlay').dataset.lap !== String(n);
  await waitFor('the view before', other, 20000, laps.b.lap);
  assert.equal(new URL(page.url()).searchParams.get('lap'), null);
  assert.deepEqual(pageErrors, []);
});

test('CSV downloads parse back into the lap\'s rows', async () => {
  const lapPath = `/api/rooms/${encodeURIComponent(ROOM)}/sessions/${encodeURIComponent(session)}/laps/${laps.b.lap}`;
  const json = await getJson(lapPath);
  const href = await page.$eval(`#lap-table tr[data-lap="${laps.b.lap}"] a.csv`, (a) => a.getAttribute('href'));
  assert.equal(href, lapPath + '.csv');

  // Downloaded as the page does it, into a folder of the test's own.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-csv-'));
  try {
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder });
    await page.click(`#lap-table tr[data-lap="${laps.b.lap}"] a.csv`);
    await waitForFile(folder);
    const [file] = fs.readdirSync(folder).filter((f) => f.endsWith('.csv'));
    assert.match(file, /^corvane-lap_car_1-.*-lap\d+\.csv$/);
    const csv = parseCsv(fs.readFileSync(path.join(folder, file), 'utf8'));
    assert.deepEqual(csv.head, json.columns);
    assert.equal(csv.rows.length, json.t.length);
    csv.rows.forEach((row, i) => {
      json.columns.forEach((c, k) => {
        const v = json[c][i];
        if (v === null) assert.equal(row[k], null, `${c} in row ${i}`);
        else assert.ok(Math.abs(row[k] - v) <= 1e-6 * Math.max(1, Math.abs(v)), `${c} in row ${i}: ${row[k]} vs ${v}`);
      });
    });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }

  // The session's: every packet, lap by lap; lap B's rows are the lap's.
  const sessionHref = await page.$eval('#session-csv', (a) => a.getAttribute('href'));
  const [status, text] = await get(sessionHref);
  assert.equal(status, 200);
  const all = parseCsv(text);
  assert.deepEqual(all.head, ['lap', ...json.columns]);
  const ofB = all.rows.filter((r) => r[0] === laps.b.lap);
  assert.equal(ofB.length, json.t.length);
  assert.ok(ofB.every((r, i) => Math.abs(r[1] - json.t[i]) <= 1e-6), 'lap B\'s times in the session\'s CSV');
  assert.deepEqual(pageErrors, []);
});

async function waitForFile(folder, timeout = 20000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    if (fs.readdirSync(folder).some((f) => f.endsWith('.csv'))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('no CSV was downloaded');
}

test('on a phone, 390x844: lap timer and delta first, plots below, the table scrolls, no overflow', async () => {
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  try {
    for (const [room, query] of [
      [ROOM, `?view=laps&session=${encodeURIComponent(session)}&lap=${laps.b.lap}`],
      // The stand-in's room: the lap being driven, live.
      [STAND_IN_ROOM, '?view=laps'],
    ]) {
      await page.goto(roomPage(room, query), { waitUntil: 'load' });
      await waitFor('the overlay drawn', () => (document.querySelector('#overlay').dataset.key ?? '') !== '');
      if (room === STAND_IN_ROOM) {
        const driven = () => document.querySelector('#ov-speed').plot.data[2].some((v) => v !== null);
        await waitFor('the lap being driven', driven);
      }
      assert.deepEqual(await overflowing(page), [], room);
      const top = (sel) => page.$eval(sel, (el) => el.getBoundingClientRect().top);
      if (room === STAND_IN_ROOM) assert.ok((await top('#laptimer')) < (await top('#overlay')), 'the lap timer first');
      assert.ok((await top('#overlay')) < (await top('#lap-list')), 'the plots before the table');
    }
    // The table of the car's session is wider than the phone: it scrolls in its own box.
    await page.goto(roomPage(ROOM, `?view=laps&session=${encodeURIComponent(session)}`), { waitUntil: 'load' });
    await waitFor('the table', () => Number(document.querySelector('#lap-table').dataset.laps) >= 4);
    const wrap = await page.$eval('.table-wrap', (el) => ({
      scroll: el.scrollWidth,
      width: el.clientWidth,
      overflow: getComputedStyle(el).overflowX,
      right: el.getBoundingClientRect().right,
    }));
    assert.equal(wrap.overflow, 'auto');
    assert.ok(wrap.right <= 390, `the table's box ends at ${wrap.right}`);
  } finally {
    await page.setViewport({ width: 1280, height: 800 });
  }
  assert.deepEqual(pageErrors, []);
});

test('a relay that wants a viewer key: the page says so, takes one, keeps it out of the address', async () => {
  const KEY = 'viewer-key-for-tests-0123456789';
  const keyed = await startRelay(relayBin, '127.0.0.1:0', ['--data-dir', tempFolder('corvane-keyed-')], {
    RELAY_VIEWER_TOKENS: KEY,
  });
  startStandIn(standInBin, keyed.address, 'keyed');
  const at = (room, rest = '') => `http://${keyed.address}/room/${encodeURIComponent(room)}${rest}`;
  const problem = () => page.$eval('#key-needed', (el) => (el.hidden ? '' : el.dataset.problem));
  const errorsBefore = pageErrors.length;

  // No key: the socket and the API both say one is needed.
  await page.goto(at('keyed', '?view=laps'), { waitUntil: 'load' });
  await waitFor('the key asked for', () => document.querySelector('#key-needed').dataset.problem === 'needed');
  assert.match(await page.$eval('#key-text', (el) => el.textContent), /needs a viewer key/);
  assert.equal(await page.$eval('#conn', (el) => el.dataset.state), 'closed');

  // A watch link with a wrong key: kept for the room, gone from the address at once, and said to be wrong.
  await page.goto(at('keyed', '#key=not-the-key'), { waitUntil: 'load' });
  assert.equal(new URL(page.url()).hash, '');
  await waitFor('the key refused', () => document.querySelector('#key-needed').dataset.problem === 'wrong');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvane.viewer-key.keyed')), 'not-the-key');

  // The right one pasted: watching, the API answering, and the key kept for the next visit.
  await page.type('#key-input', KEY);
  await page.click('#key-form button');
  await waitFor('watching with the key', () =>
    document.querySelector('#conn').dataset.state === 'connected' &&
    document.querySelector('#sender').dataset.state === 'connected',
  );
  assert.equal(await problem(), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvane.viewer-key.keyed')), KEY);
  assert.equal(await page.$eval('#key-input', (el) => el.value), '');
  await page.goto(at('keyed', '?view=laps'), { waitUntil: 'load' });
  await waitFor('the sessions listed', () => document.querySelector('#session-pick').options.length > 0);
  assert.equal(await problem(), '');
  // The browser logs each refusal itself; nothing else.
  const refusals = /^Failed to load resource: the server responded with a status of 40[13]/;
  assert.deepEqual(pageErrors.slice(errorsBefore).filter((e) => !refusals.test(e)), []);
});
