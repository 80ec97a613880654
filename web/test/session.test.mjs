import { test } from 'node:test';
import assert from 'node:assert/strict';

import { SessionLaps, apiPath, csvName, lapEntry, sessionLabel, sessionList } from '../public/session.js';

// Laps as the API lists them and as lap messages bring them.
const lap = (n, time, valid = true, reason = null, sectors = []) => ({ lap: n, time, valid, reason, sectors });
const message = (n, time, valid = true, reason = null, sectors = []) => ({
  kind: 'lap',
  session: 's1',
  ...lap(n, time, valid, reason, sectors),
});
const summary = (t) =>
  t.rows.map((r) => [r.lap, r.time, r.valid, r.best, r.delta === null ? null : +r.delta.toFixed(3)]);

test('the lap table: the API\'s list and the lap messages, in either order', () => {
  const listed = {
    laps: [
      lap(1, 95.2, false, 'first lap'),
      lap(2, 91.5),
      lap(3, 90.9, true, null),
      lap(4, null, false, 'unfinished'),
    ],
    best: 3,
  };
  // Lap 4, once its message is in, is the best.
  const expected = [
    [1, 95.2, false, false, 4.8],
    [2, 91.5, true, false, 1.1],
    [3, 90.9, true, false, 0.5],
    [4, 90.4, true, true, 0],
  ];
  const cases = [
    { name: 'the list, then the message that ends lap 4', steps: ['list', 'm4'], rows: expected },
    // The list was asked for before lap 4 ended and came after its message: lap 4 stays done.
    { name: 'the message, then a list that has lap 4 unfinished', steps: ['m4', 'list'], rows: expected },
    {
      name: 'a message for another session changes nothing',
      steps: ['list', 'other'],
      rows: [
        [1, 95.2, false, false, 4.3],
        [2, 91.5, true, false, 0.6],
        [3, 90.9, true, true, 0],
        [4, null, false, false, null],
      ],
    },
    {
      name: 'a late coach: messages first, then the list fills in the laps before',
      steps: ['m4', 'm5', 'list'],
      rows: [...expected, [5, 92, true, false, 1.6]],
    },
  ];
  for (const c of cases) {
    const t = new SessionLaps('s1');
    for (const step of c.steps) {
      if (step === 'list') t.load(listed);
      if (step === 'm4') t.message(message(4, 90.4));
      if (step === 'm5') t.message(message(5, 92));
      if (step === 'other') assert.equal(t.message({ ...message(4, 80), session: 's2' }), false);
    }
    assert.deepEqual(summary(t), c.rows, c.name);
  }
});

test('best lap, best sectors and the reference a choice names', () => {
  const t = new SessionLaps('s1').load({
    laps: [
      // The fastest lap and the fastest first sector are not valid: neither counts.
      lap(1, 80.0, false, 'reset', [20.0, 30.0, 30.0]),
      lap(2, 91.0, true, null, [30.5, 30.0, 30.5]),
      lap(3, 90.0, true, null, [30.0, 30.2, 29.8]),
      lap(4, 90.0, true, null, [29.9, 30.4, null]),
      lap(5, null, false, 'gap', [31.0, null, null]),
    ],
  });
  assert.equal(t.best, 3, 'a tie goes to the lap set first');
  assert.equal(t.sectors, 3);
  const marks = Object.fromEntries(t.rows.map((r) => [r.lap, r.bestSectors]));
  assert.deepEqual(marks, {
    1: [false, false, false],
    2: [false, true, false],
    3: [false, false, true],
    4: [true, false, false],
    5: [false, false, false],
  });
  assert.deepEqual(
    t.rows.map((r) => r.delta),
    [-10, 1, 0, 0, null],
  );

  const choices = [
    ['best', null, 3],
    ['previous', null, 4],
    ['previous', 3, 2],
    ['previous', 1, null],
    [2, null, 2],
    [9, null, null],
    // An untimed lap can still be drawn by distance.
    [5, 2, 5],
  ];
  for (const [choice, open, want] of choices) assert.equal(t.reference(choice, open), want, `${choice} ${open}`);
  assert.equal(new SessionLaps('s').reference('best'), null);
  assert.equal(new SessionLaps('s').reference('previous'), null);
  // Every change is seen by a view that redraws on the version.
  const v = t.version;
  t.message({ ...message(6, 88), session: 's1' });
  assert.ok(t.version > v);
  assert.equal(t.best, 6);
});

test('laps and sessions from the API, checked', () => {
  const entries = [
    [
      { lap: 3, time: 90.5, valid: true, reason: null, sectors: [30, null, 'x', -1, 30.5] },
      { lap: 3, time: 90.5, valid: true, reason: null, sectors: [30, null, null, null, 30.5] },
    ],
    // Valid without a time is not valid.
    [{ lap: 1, time: null, valid: true }, { lap: 1, time: null, valid: false, reason: null, sectors: [] }],
    [
      { lap: 1, time: 0, valid: false, reason: 'x'.repeat(300) },
      { lap: 1, time: null, valid: false, reason: 'x'.repeat(100), sectors: [] },
    ],
    [{ lap: 0, time: 90, valid: true }, null],
    [{ lap: 1.5, time: 90, valid: true }, null],
    [{ lap: 2, time: 90, valid: 'yes' }, null],
    [null, null],
  ];
  for (const [raw, want] of entries) assert.deepEqual(lapEntry(raw), want, JSON.stringify(raw));
  // A list with rubbish in it keeps the good laps.
  const t = new SessionLaps('s').load({ laps: [lap(1, 90), 'x', null, { lap: -1 }, lap(2, 89)] });
  assert.deepEqual(t.rows.map((r) => r.lap), [1, 2]);
  assert.deepEqual(new SessionLaps('s').load(null).rows, []);

  const list = sessionList({
    sessions: [
      { id: 'old', start: 1000, end: 1600, live: false, laps: 5 },
      { id: 'new', start: 2000, end: 2100, live: true, laps: 1 },
      { id: '..', start: 3000 },
      { id: 42 },
      null,
      { id: 'undated', live: 'yes', laps: -2 },
    ],
  });
  assert.deepEqual(list, [
    { id: 'new', start: 2000, end: 2100, live: true, laps: 1 },
    { id: 'old', start: 1000, end: 1600, live: false, laps: 5 },
    { id: 'undated', start: null, end: null, live: false, laps: null },
  ]);
  assert.deepEqual(sessionList({}), []);
});

test('the API\'s addresses, download names and session labels', () => {
  const paths = [
    [['R'], '/api/rooms/R/sessions'],
    [['pit wall/7?'], '/api/rooms/pit%20wall%2F7%3F/sessions'],
    [['R', 's/1'], '/api/rooms/R/sessions/s%2F1/laps'],
    [['R', 's 1'], null],
    [['R', 's1', 7], '/api/rooms/R/sessions/s1/laps/7'],
    [['R', 's1', 7, { csv: true }], '/api/rooms/R/sessions/s1/laps/7.csv'],
    [['R', 's1', null, { csv: true }], '/api/rooms/R/sessions/s1.csv'],
    // Dot segments would be resolved away by the browser, to another address.
    [['..'], null],
    [['R', '..'], null],
    [['R', '.', 1], null],
    [[''], null],
  ];
  for (const [args, want] of paths) assert.equal(apiPath(...args), want, JSON.stringify(args));
  assert.equal(csvName('pit wall/7', 's:1', 3), 'corvane-pit_wall_7-s_1-lap3.csv');
  assert.equal(csvName('R', '../../etc'), 'corvane-R-.._.._etc.csv');

  process.env.TZ = 'UTC';
  const day = Date.UTC(2025, 11, 15, 14, 2) / 1000;
  const labels = [
    [{ id: 's', start: day, end: day + 600, live: false, laps: 12 }, day + 3600, '14:02–14:12 · 12 laps'],
    [{ id: 's', start: day, end: null, live: true, laps: 1 }, day + 60, '14:02–now · 1 lap · live'],
    [{ id: 's', start: day, end: day + 60, live: false, laps: null }, day + 86400, '2025-12-15 14:02–14:03'],
    [{ id: 'abc', start: null, end: null, live: false, laps: 0 }, day, 'abc · 0 laps'],
  ];
  for (const [s, now, want] of labels) assert.equal(sessionLabel(s, now), want);
});
