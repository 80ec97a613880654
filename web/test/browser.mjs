// The viewer page in headless Chromium, against the real relay and the stand-in sender on loopback.
//   node web/test/browser.mjs RELAY STAND_IN [--screenshot FILE] [--phone-screenshot FILE]
// CORVANE_VIEWER_SCREENSHOT=FILE and CORVANE_VIEWER_PHONE_SCREENSHOT=FILE do the same as the options.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  launchBrowser,
  openPage,
  overflowing,
  plotState,
  sleep,
  startRelay,
  startStandIn,
  stop,
  stopAll,
} from './harness.mjs';

const [relayBin, standInBin, ...rest] = process.argv.slice(2);
const option = (name, env) => (rest.includes(name) ? rest[rest.indexOf(name) + 1] : process.env[env]);
const screenshot = option('--screenshot', 'CORVANE_VIEWER_SCREENSHOT');
const phoneScreenshot = option('--phone-screenshot', 'CORVANE_VIEWER_PHONE_SCREENSHOT');
if (!relayBin || !standInBin) {
  console.error('usage: browser.mjs RELAY STAND_IN [--screenshot FILE] [--phone-screenshot FILE]');
  process.exit(2);
}

// A room that needs percent-encoding in the path and in the watch query.
const ROOM = 'pit wall 7';
let browser;
let page;
let relay;
let standIn;
let address;
const pageErrors = [];

const url = (p) => `http://${address}${p}`;

async function waitFor(what, fn, timeout = 20000) {
  await page.waitForFunction(fn, { timeout, polling: 100 }).catch(async () => {
    const status = await page.evaluate(() => document.querySelector('.status').innerText);
    assert.fail(`${what} did not happen; the page says: ${status.replace(/\s+/g, ' ')}`);
  });
}

function saveScreenshot(file) {
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
  return page.screenshot({ path: file }).then(() => console.log(`wrote ${file}`));
}

// The speed plot's data as drawn: [times, speeds].
const plotted = () => page.$eval('#plot-speed', (el) => el.plot.data.map((col) => [...col]));

const connected = () =>
  document.querySelector('#conn').dataset.state === 'connected' &&
  document.querySelector('#sender').dataset.state === 'connected';

before(async () => {
  ({ child: relay, address } = await startRelay(relayBin));
  standIn = startStandIn(standInBin, address, ROOM);
  browser = await launchBrowser();
  page = await openPage(browser, pageErrors);
});

after(() => stopAll(browser));

test('the page follows the stream: connected, plots advancing, a plausible rate', async () => {
  await page.goto(url('/room/' + encodeURIComponent(ROOM)), { waitUntil: 'load' });
  await waitFor('connected to the relay and the sender', connected);
  assert.equal(await page.$eval('#room-input', (el) => el.value), ROOM);

  await waitFor('packets on the plots', () => Number(document.querySelector('#dash').dataset.points) > 30);
  const first = await plotState(page);
  await sleep(1500);
  const second = await plotState(page);
  assert.ok(second.until - first.until > 0.5, `the plots moved ${second.until - first.until} s in 1.5 s`);
  assert.ok(second.points > first.points);
  assert.notEqual(second.pixels, first.pixels, 'the speed plot was not redrawn');

  // The stand-in sends 60 a second; a busy machine delays some, so the bounds are wide.
  await waitFor('a rate near 60 packets a second', () => {
    const r = Number(document.querySelector('#rate').dataset.rate);
    return r >= 30 && r <= 90;
  });
  for (const id of ['#v-speed', '#v-rpm', '#v-gear']) {
    assert.notEqual(await page.$eval(id, (el) => el.textContent), '–', `${id} shows no value`);
  }

  if (screenshot || phoneScreenshot) {
    // For the README: a lap timed (the first whole lap takes the stand-in well over a minute), so the timer has a
    // best lap and a delta to it, and nearly the whole 30 s window filled.
    await waitFor('a whole lap timed', () => document.querySelector('#lt-best').textContent !== '–', 240000);
    await sleep(20000);
    if (screenshot) await saveScreenshot(screenshot);
    if (phoneScreenshot) {
      await page.setViewport({ width: 390, height: 844 });
      await waitFor('the phone layout', () => document.querySelector('#plot-speed canvas').height < 200);
      await saveScreenshot(phoneScreenshot);
      await page.setViewport({ width: 1280, height: 800 });
    }
  }
  assert.deepEqual(pageErrors, []);
});

test('at 1280x800 the whole page fits, the lower plots\' legends included', async () => {
  await page.setViewport({ width: 1280, height: 800 });
  await waitFor('plots sized to the window', () => {
    const legends = [...document.querySelectorAll('.u-legend')];
    return legends.length === 4 && legends.every((l) => l.getBoundingClientRect().bottom <= innerHeight);
  });
  const legends = await page.$$eval('.u-legend', (all) =>
    all.map((l) => {
      const r = l.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, text: l.textContent };
    }),
  );
  for (const l of legends) {
    const inside = l.top >= 0 && l.bottom <= 800 && l.left >= 0 && l.right <= 1280;
    assert.ok(inside, `legend "${l.text}" at ${JSON.stringify(l)}`);
  }
  assert.deepEqual(await overflowing(page), []);
});

test('on a phone, 390x844, no box overflows and five-digit revs fit', async () => {
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  try {
    // The car is above 10,000 rpm most of the lap.
    await waitFor('five-digit revs', () => /^\d{5}$/.test(document.querySelector('#v-rpm').textContent), 40000);
    assert.deepEqual(await overflowing(page), []);
    const rpm = await page.$eval('#v-rpm', (el) => {
      const r = el.getBoundingClientRect();
      const box = el.parentElement.getBoundingClientRect();
      return { width: r.width, inside: box.width, text: el.textContent };
    });
    assert.ok(rpm.width < rpm.inside, `"${rpm.text}" is ${rpm.width} px in a box of ${rpm.inside} px`);
  } finally {
    await page.setViewport({ width: 1280, height: 800 });
  }
  assert.deepEqual(pageErrors, []);
});

test('a pause in the packets: values dimmed with their age, then a gap in the plots, not a line', async () => {
  await stop(standIn);
  await waitFor('the age of the values shown', () => {
    const age = document.querySelector('#age');
    return !age.hidden && /^Last packet [1-9]\d* s ago$/.test(age.textContent);
  });
  await waitFor('the readouts dimmed', () =>
    [...document.querySelectorAll('.readout')].every((el) => Number(getComputedStyle(el).opacity) < 0.6),
  );
  const lastBefore = (await plotted())[0].at(-1);
  // Two seconds at least without packets, so the gap stands out whatever the machine's pace.
  await waitFor('two seconds without packets', () =>
    /Last packet ([2-9]|\d\d+) s ago/.test(document.querySelector('#age').textContent),
  );

  standIn = startStandIn(standInBin, address, ROOM);
  await waitFor('the sender back', connected, 40000);
  await waitFor('fresh values', () => document.querySelector('#age').hidden);
  const newer = (t) => Number(document.querySelector('#dash').dataset.until) > t;
  await page.waitForFunction(newer, { timeout: 20000, polling: 100 }, lastBefore);
  const [x, speed] = await plotted();
  const after = x.findIndex((t) => t > lastBefore);
  assert.ok(after > 0, 'no packets after the pause on the plot');
  assert.equal(speed[after], null, `no null between ${x[after - 1]} and ${x[after + 1]}`);
  assert.notEqual(speed[after - 1], null);
  assert.ok(x[after + 1] - x[after - 1] >= 1.5, `the two sides of the gap are ${x[after + 1] - x[after - 1]} s apart`);
  await waitFor('packets after the gap', () => document.querySelector('#plot-speed').plot.data[1].at(-1) !== null);
  // The readouts fade back in (a CSS transition): wait for it rather than catch it half way.
  await waitFor('the readouts back to full brightness', () =>
    [...document.querySelectorAll('.readout')].every((el) => Number(getComputedStyle(el).opacity) > 0.6),
  );
  assert.deepEqual(pageErrors, []);
});

test('switching rooms: no page load, the address follows, and going back shows what was loaded', async () => {
  await page.evaluate(() => {
    window.sameDocument = true;
  });
  const [oldX] = await plotted();
  const other = 'empty → room?';
  await page.$eval('#room-input', (el) => {
    el.value = '';
  });
  await page.type('#room-input', other);
  await page.keyboard.press('Enter');
  await waitFor('the other room in the address', () => location.pathname !== '/room/pit%20wall%207');
  assert.equal(new URL(page.url()).pathname, '/room/' + encodeURIComponent(other));
  await waitFor('no sender in the other room', () => document.querySelector('#sender').dataset.state === 'none');
  // Nothing in that room: a sentence, not empty plots.
  assert.equal(await page.$eval('#empty', (el) => el.hidden), false);
  assert.equal(await page.$eval('#plots', (el) => el.hidden), true);
  assert.equal(await page.title(), `${other} · Corvane live`);

  // Back: the packets loaded before are on the plots at once, before any new one could refill them.
  await page.goBack();
  assert.equal(new URL(page.url()).pathname, '/room/' + encodeURIComponent(ROOM));
  const [backX] = await plotted();
  const oldLast = oldX.at(-1);
  assert.ok(backX.includes(oldLast), 'the last packet before leaving is not on the plot');
  // All but what a refill could have pushed out of the 30 s window since.
  const drawn = new Set(backX);
  const lost = oldX.filter((t) => t >= oldLast - 20 && !drawn.has(t));
  assert.deepEqual(lost, [], 'samples from before leaving are missing');
  assert.equal(await page.$eval('#room-input', (el) => el.value), ROOM);
  await waitFor('connected to the room again', connected);
  assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was loaded again');
  assert.deepEqual(pageErrors, []);
});

// A car driven from the page itself, streaming into `room` as a sender does, 60 packets a second of laps of 6 s:
// it joins 1.2 s before the line, drives a lap that loses 0.5 s a little way in (lap A, 6.5 s), one at the full
// pace (lap B, 6 s) and 1.8 s more. Resolves to what the lap timer showed each few milliseconds:
// {s, delta, predicted}, s on the car's clock.
function driveLaps(room) {
  return page.evaluate(
    (address, room) =>
      new Promise((resolve, reject) => {
        const L = 6;
        const distance = (u) => u / L - (0.6 / (2 * Math.PI)) * Math.sin((2 * Math.PI * u) / L);
        // Seconds into its own lap at time s: lap A crawls at 2/3 pace for 1.5 s from 1 s in.
        const progress = (s) => {
          if (s < 1.2) return L - 1.2 + s;
          if (s >= 7.7) return (s - 7.7) % L;
          const v = s - 1.2;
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
            for (; k / 60 <= due && k / 60 <= 15.5; k++) {
              const x = distance(progress(k / 60));
              const vals = { Speed: 120, Throttle: 1, Brake: 0, Gear: 4, SteeringWheelAngle: 0, RPM: 9000 };
              ws.send(JSON.stringify({ ver: 1, t: k / 60, x_pct: x - Math.floor(x), vals }));
            }
            const shown = (id) => document.getElementById(id);
            seen.push({
              s: (k - 1) / 60,
              delta: shown('lt-delta').dataset.value,
              sign: shown('lt-delta').dataset.sign,
              predicted: shown('lt-predicted').textContent,
            });
            if (k / 60 > 15.5) {
              clearInterval(timer);
              ws.close();
              resolve(seen);
            }
          }, 15);
        };
      }),
    address,
    room,
  );
}

const seconds = (text) => {
  const m = /^(?:(\d+):)?(\d+\.\d+)$/.exec(text);
  return m ? Number(m[1] ?? 0) * 60 + Number(m[2]) : NaN;
};

test('the lap timer: last and best lap, and the delta to a best lap 0.5 s slower, from the packets', async () => {
  const room = 'lap timer';
  await page.goto(url('/room/' + encodeURIComponent(room)), { waitUntil: 'load' });
  await waitFor('connected to the relay', () => document.querySelector('#conn').dataset.state === 'connected');
  const seen = await driveLaps(room);

  // In lap B, once past where lap A lost its time (and allowing the page to lag the car a little): 0.5 s ahead.
  const lapB = seen.filter((v) => v.s > 7.7 + 3 && v.s < 7.7 + 5.9);
  assert.ok(lapB.length > 50, `only ${lapB.length} readings in lap B`);
  for (const v of lapB) {
    const d = Number(v.delta);
    assert.ok(v.delta !== '' && Math.abs(d + 0.5) <= 0.02, `delta ${v.delta} at ${v.s.toFixed(3)} s`);
    assert.equal(v.sign, 'ahead');
    assert.ok(Math.abs(seconds(v.predicted) - 6) <= 0.02, `predicted ${v.predicted} at ${v.s.toFixed(3)} s`);
  }
  // After it, lap B is the best and the reference: level with it.
  const lapC = seen.filter((v) => v.s > 13.7 + 0.5);
  assert.ok(lapC.length > 10 && lapC.every((v) => Math.abs(Number(v.delta)) <= 0.02), JSON.stringify(lapC.at(-1)));

  const shown = await page.evaluate(() =>
    Object.fromEntries(['lt-last', 'lt-best', 'lt-running'].map((id) => [id, document.getElementById(id).textContent])),
  );
  assert.ok(Math.abs(seconds(shown['lt-last']) - 6) <= 0.005, `last lap ${shown['lt-last']}`);
  assert.ok(Math.abs(seconds(shown['lt-best']) - 6) <= 0.005, `best lap ${shown['lt-best']}`);
  assert.ok(Math.abs(seconds(shown['lt-running']) - 1.8) <= 0.15, `running ${shown['lt-running']}`);

  // Back to the stand-in's room for the tests after this one.
  await page.goto(url('/room/' + encodeURIComponent(ROOM)), { waitUntil: 'load' });
  await waitFor('connected to the relay and the sender', connected);
  assert.deepEqual(pageErrors, []);
});

test('a restarted relay: the page says so and reconnects by itself', async () => {
  await stop(relay);
  await waitFor('the closed state', () => document.querySelector('#conn').dataset.state === 'closed');
  assert.match(await page.$eval('#conn', (el) => el.textContent), /The relay is shutting down/);
  assert.equal(await page.$eval('#sender', (el) => el.dataset.state), 'unknown');

  // Down long enough for the page to fail an attempt or two; then back on the same port, so the page (and the
  // sender) find it again without being told.
  await sleep(2500);
  let again;
  ({ child: relay, address: again } = await startRelay(relayBin, address));
  assert.equal(again, address);
  await waitFor('reconnected to the relay and the sender', connected, 40000);
  const first = await plotState(page);
  await sleep(1000);
  const second = await plotState(page);
  assert.ok(second.until > first.until, 'the plots did not advance after reconnecting');
  assert.deepEqual(pageErrors, []);
});

test('the room field and the page without a room', async () => {
  await page.goto(url('/'), { waitUntil: 'load' });
  assert.equal(await page.$eval('#dash', (el) => el.hidden), true);
  assert.equal(await page.$eval('#conn', (el) => el.dataset.state), 'idle');
  await page.evaluate(() => {
    window.sameDocument = true;
  });

  const other = 'empty → room?';
  await page.type('#room-input', other);
  await page.click('button[type=submit]');
  await waitFor('no sender in the new room', () => document.querySelector('#sender').dataset.state === 'none');
  assert.equal(new URL(page.url()).pathname, '/room/' + encodeURIComponent(other));
  assert.equal(await page.$eval('#conn', (el) => el.dataset.state), 'connected');
  assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was loaded again');

  // A link to the room opens the same view.
  await page.goto(url('/room/' + encodeURIComponent(other)), { waitUntil: 'load' });
  await waitFor('no sender in the linked room', () => document.querySelector('#sender').dataset.state === 'none');
  assert.equal(await page.$eval('#empty', (el) => el.hidden), false);
  assert.deepEqual(pageErrors, []);
});

test('a full room: the page says so, waits longer each time, and gets in once there is room', async () => {
  const small = await startRelay(relayBin, '127.0.0.1:0', ['--max-room-viewers', '1']);
  const watch = `http://${small.address}/room/${encodeURIComponent(ROOM)}`;
  const first = await browser.newPage();
  try {
    await first.goto(watch, { waitUntil: 'load' });
    await first.waitForFunction(() => document.querySelector('#conn').dataset.state === 'connected', {
      timeout: 20000,
    });
    await page.goto(watch, { waitUntil: 'load' });
    await waitFor('the full-room sentence', () =>
      /too many viewers.*Trying again in 1 s/.test(document.querySelector('#conn').textContent),
    );
    // Refused again and again: 1, 2, then 4 s apart.
    await waitFor('a longer wait', () => /Trying again in 4 s/.test(document.querySelector('#conn').textContent));
    // The other viewer moves on to another page, one the browser may keep frozen to come back to: its place
    // on the relay is free all the same.
    await first.goto(`http://${small.address}/`, { waitUntil: 'load' });
    await waitFor('getting in once the other viewer left', () =>
      document.querySelector('#conn').dataset.state === 'connected',
    );
  } finally {
    await first.close();
  }
  await stop(small.child);
  assert.deepEqual(pageErrors, []);
});
