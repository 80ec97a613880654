// The viewer page in headless Chromium, against the real relay and the stand-in sender on loopback.
//   node web/test/browser.mjs RELAY STAND_IN [--screenshot FILE]
// CORVANE_VIEWER_SCREENSHOT=FILE does the same as --screenshot.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, plotState, sleep, startRelay, startStandIn, stop, stopAll } from './harness.mjs';

const [relayBin, standInBin, ...rest] = process.argv.slice(2);
const shotAt = rest.indexOf('--screenshot');
const screenshot = shotAt >= 0 ? rest[shotAt + 1] : process.env.CORVANE_VIEWER_SCREENSHOT;
if (!relayBin || !standInBin) {
  console.error('usage: browser.mjs RELAY STAND_IN [--screenshot FILE]');
  process.exit(2);
}

// A room that needs percent-encoding in the path and in the watch query.
const ROOM = 'pit wall 7';
let browser;
let page;
let relay;
let address;
const pageErrors = [];

const url = (p) => `http://${address}${p}`;

async function waitFor(what, fn, timeout = 20000) {
  await page.waitForFunction(fn, { timeout, polling: 100 }).catch(async () => {
    const status = await page.evaluate(() => document.querySelector('.status').innerText);
    assert.fail(`${what} did not happen; the page says: ${status.replace(/\s+/g, ' ')}`);
  });
}

const connected = () =>
  document.querySelector('#conn').dataset.state === 'connected' &&
  document.querySelector('#sender').dataset.state === 'connected';

before(async () => {
  ({ child: relay, address } = await startRelay(relayBin));
  startStandIn(standInBin, address, ROOM);
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // The browser logs each refused connection itself; only the page's own errors count.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('WebSocket connection to')) pageErrors.push(m.text());
  });
  await page.setViewport({ width: 1280, height: 820 });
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

  if (screenshot) {
    // Nearly the whole 30 s window filled, for the README.
    await sleep(26000);
    fs.mkdirSync(path.dirname(path.resolve(screenshot)), { recursive: true });
    await page.screenshot({ path: screenshot });
    console.log(`wrote ${screenshot}`);
  }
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

  const other = 'empty → room?';
  await page.type('#room-input', other);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/room/' + encodeURIComponent(other));
  await waitFor('no sender in the new room', () => document.querySelector('#sender').dataset.state === 'none');
  assert.equal(await page.$eval('#conn', (el) => el.dataset.state), 'connected');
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
  } finally {
    await first.close();
  }
  await waitFor('getting in once the other viewer left', () =>
    document.querySelector('#conn').dataset.state === 'connected',
  );
  await stop(small.child);
  assert.deepEqual(pageErrors, []);
});
