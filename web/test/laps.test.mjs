import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  LapBoard,
  LapTimer,
  ReferenceLap,
  deltaText,
  lapDelta,
  lapTimeText,
  predictedLapTime,
} from '../public/laps.js';
import { distance, timeTo } from './car.mjs';


// A lap's columns as the relay gives them: samples every `dt` from `phase`, t since the lap started, x_pct
// wrapped into 0..1 (samples either side of the lap run past the line). `when(t)` maps a sample's time to the
// time the car takes to get there, so a lap can lose time in one place.
function lapColumns(lap, { dt = 1 / 60, phase = 0, from = 0, until = lap, when = (t) => t } = {}) {
  const cols = { t: [], x_pct: [] };
  for (let t = from + phase; t <= until; t += dt) {
    const x = distance(t, lap);
    cols.t.push(when(t));
    cols.x_pct.push(x - Math.floor(x));
  }
  return cols;
}

function closeTo(got, expected, within, what) {
  assert.ok(got !== null && Math.abs(got - expected) <= within, `${what}: ${got}, expected ${expected} ± ${within}`);
}

// The current lap, 90 s, sampled at 60 Hz, against each reference: the delta all the way round and where it ends.
test('the delta by lap distance against references of known pace', () => {
  const LAP = 90;
  const cases = [
    {
      name: 'a reference 0.5 s slower, lost evenly',
      ref: () => new ReferenceLap(lapColumns(LAP + 0.5, { phase: 0.007 }), LAP + 0.5),
      expected: (t) => (-0.5 * t) / LAP,
    },
    {
      name: 'a reference that lost 0.5 s in one corner',
      ref: () => {
        const lost = (t) => t + Math.min(Math.max(t - 20, 0), 0.5);
        return new ReferenceLap(lapColumns(LAP, { phase: 0.011, when: lost }), LAP + 0.5);
      },
      expected: (t) => -Math.min(Math.max(t - 20, 0), 0.5),
      // Where it loses the time, interpolating between samples 1/60 s apart may be a sample's worth off.
      within: (t) => (t > 19.9 && t < 20.6 ? 0.02 : 1e-3),
    },
    {
      name: 'a reference sampled at 20 Hz, 0.5 s slower',
      ref: () => new ReferenceLap(lapColumns(LAP + 0.5, { dt: 1 / 20, phase: 0.013 }), LAP + 0.5),
      expected: (t) => (-0.5 * t) / LAP,
    },
    {
      // Its samples run from before the line to after the next crossing, x_pct wrapping at each.
      name: 'a reference whose samples run past the line at both ends',
      ref: () => new ReferenceLap(lapColumns(LAP + 0.5, { from: -0.4, until: LAP + 0.9 }), LAP + 0.5),
      expected: (t) => (-0.5 * t) / LAP,
    },
    {
      name: 'a reference 0.5 s faster',
      ref: () => new ReferenceLap(lapColumns(LAP - 0.5, { phase: 0.003 }), LAP - 0.5),
      expected: (t) => (0.5 * t) / LAP,
    },
  ];
  for (const c of cases) {
    const ref = c.ref();
    const current = lapColumns(LAP, { phase: 0.005 });
    let last = null;
    for (let i = 0; i < current.t.length; i++) {
      const t = current.t[i];
      const d = lapDelta(ref, t, current.x_pct[i]);
      closeTo(d, c.expected(t), c.within ? c.within(t) : 0.02, `${c.name} at ${t.toFixed(3)} s`);
      last = d;
    }
    closeTo(last, c.expected(LAP), 0.02, `${c.name}, at the end`);
    // Predicted: the reference's time plus the delta so far.
    const t = 30;
    closeTo(predictedLapTime(ref, t, distance(t, LAP)), ref.time + c.expected(t), 0.02, `${c.name}, predicted`);
  }
});

test('the reference by lap distance: wrap, order, holes and resets', () => {
  const LAP = 80;
  const at = (x) => timeTo(x, LAP);
  const whole = () => lapColumns(LAP);
  // Edits to a clean 60 Hz lap; `expect` lists [x, time or null] pairs.
  const cases = [
    {
      name: 'samples from before the line to after it',
      cols: lapColumns(LAP, { from: -0.5, until: LAP + 0.5 }),
      expect: [[0, 0], [0.25, at(0.25)], [0.999, at(0.999)], [1, LAP]],
    },
    {
      name: 'the line pinned at t = 0 and at the lap time when the nearest samples are off it',
      cols: lapColumns(LAP, { phase: 0.012, until: LAP - 0.01 }),
      expect: [[0, 0], [1e-5, at(1e-5)], [1, LAP]],
    },
    {
      name: 'a few samples missing or not numbers',
      cols: (() => {
        const c = whole();
        for (let i = 1000; i < 1010; i++) c.x_pct[i] = null;
        c.t[2000] = NaN;
        c.x_pct[2001] = 1.7;
        c.t.splice(3000, 8);
        c.x_pct.splice(3000, 8);
        return c;
      })(),
      expect: [1005 / 60, 2000 / 60, 50.05].map((t) => [distance(t, LAP), t]),
      within: 2e-3,
    },
    {
      name: 'a stretch of the lap missing: no time inside it, the rest as it was',
      cols: (() => {
        const c = whole();
        const keep = (_, i) => c.x_pct[i] < 0.3 || c.x_pct[i] > 0.5;
        return { t: c.t.filter(keep), x_pct: c.x_pct.filter(keep) };
      })(),
      expect: [[0.29, at(0.29)], [0.31, null], [0.49, null], [0.51, at(0.51)]],
    },
    {
      // It rolls back for a moment at 0.4: the time it first got to each point counts.
      name: 'distance running backwards for a while',
      cols: (() => {
        const c = whole();
        const i = c.x_pct.findIndex((x) => x > 0.4);
        for (let k = 0; k < 30; k++) c.x_pct[i + k] = c.x_pct[i] - k * 1e-4;
        return c;
      })(),
      expect: [[0.3999, at(0.3999)], [0.45, at(0.45)]],
    },
    (() => {
      // Put back from 0.6 to 0.2 and driving on with the clock running: up to 0.6 the first pass counts, from
      // there the second, 0.6 s later.
      const c = whole();
      const i = c.x_pct.findIndex((x) => x > 0.6);
      const j = c.x_pct.findIndex((x) => x > 0.2);
      const shift = c.t[i - 1] + 0.6 - c.t[j];
      return {
        name: 'a reset that put the car back',
        cols: {
          t: [...c.t.slice(0, i), ...c.t.slice(j).map((t) => t + shift)],
          x_pct: [...c.x_pct.slice(0, i), ...c.x_pct.slice(j)],
        },
        lap: null,
        expect: [[0.5, at(0.5)], [0.7, at(0.7) + shift]],
      };
    })(),
    {
      // A reset whose clock starts again: samples earlier than those before it are not used, nothing is
      // interpolated across the jump in distance.
      name: 'a reset that put the car ahead and restarted its clock',
      cols: (() => {
        const c = whole();
        const i = c.x_pct.findIndex((x) => x > 0.3);
        const j = c.x_pct.findIndex((x) => x > 0.5);
        return {
          t: [...c.t.slice(0, i), ...c.t.slice(j).map((t) => t - c.t[j])],
          x_pct: [...c.x_pct.slice(0, i), ...c.x_pct.slice(j)],
        };
      })(),
      lap: null,
      expect: [[0.29, at(0.29)], [0.4, null], [0.6, null], [0.95, null]],
    },
    { name: 'no samples at all', cols: { t: [], x_pct: [] }, lap: null, expect: [[0.5, null], [0, null]] },
  ];
  for (const c of cases) {
    const ref = new ReferenceLap(c.cols, c.lap === undefined ? LAP : c.lap);
    for (const [x, expected] of c.expect) {
      const got = ref.timeAt(x);
      if (expected === null) assert.equal(got, null, `${c.name}: x ${x}`);
      else closeTo(got, expected, c.within ?? 1e-3, `${c.name}: x ${x}`);
    }
    for (let i = 1; i < ref.x.length; i++) {
      assert.ok(ref.x[i] > ref.x[i - 1] && ref.t[i] > ref.t[i - 1], `${c.name}: not increasing at ${i}`);
    }
  }
  assert.equal(lapDelta(null, 10, 0.5), null);
  assert.equal(lapDelta(new ReferenceLap(whole(), LAP), null, 0.5), null);
  assert.equal(predictedLapTime(new ReferenceLap({ t: [0, 1], x_pct: [0, 0.01] }), 0.5, 0.005), null);
});

// Feeds `seconds` of a car doing laps of `lap` seconds at `rate` Hz into a timer, starting `join` seconds into a
// lap; `drop(t)` leaves out packets, `edit(t, x)` changes a packet's lap distance. Returns the laps it completed.
function drive(timer, { lap = 30, seconds = 100, join = 12.3, rate = 60, drop = () => false, edit = (t, x) => x }) {
  const done = [];
  for (let k = 0; k <= seconds * rate; k++) {
    // Off the line's moments by a fraction of a packet, so the crossing has to be interpolated.
    const t = 1000.0037 + k / rate;
    if (drop(t - 1000)) continue;
    const x = distance(t - 1000 + join, lap);
    const got = timer.push(t, edit(t - 1000, x - Math.floor(x)));
    if (got) done.push(got);
  }
  return done;
}

test('the lap timer: crossings, validity, last and best', () => {
  const summary = (laps) => laps.map((l) => [l.time === null ? null : Number(l.time.toFixed(3)), l.valid, l.reason]);
  // Joining 12.3 s into a 30 s lap: the line comes at 17.7 s, 47.7 s, 77.7 s.
  const cases = [
    { name: 'clean laps', opts: {}, laps: [[null, false, 'untimed'], [30, true, null], [30, true, null]] },
    {
      name: '20 packets a second',
      opts: { rate: 20 },
      laps: [[null, false, 'untimed'], [30, true, null], [30, true, null]],
    },
    {
      name: 'half a second without packets mid-lap',
      opts: { drop: (t) => t > 30 && t < 30.5 },
      laps: [[null, false, 'untimed'], [30, false, 'gap'], [30, true, null]],
    },
    {
      name: 'packets without a lap distance for a while',
      opts: { edit: (t, x) => (t > 30 && t < 30.5 ? null : x) },
      laps: [[null, false, 'untimed'], [30, false, 'gap'], [30, true, null]],
    },
    {
      name: 'a gap across the line: that lap and the next untimed',
      opts: { drop: (t) => t > 47.5 && t < 48 },
      laps: [[null, false, 'untimed'], [null, false, 'gap'], [null, false, 'gap']],
    },
    {
      name: 'a jump in lap distance',
      opts: { edit: (t, x) => (t > 60 && t < 61 ? (x + 0.2) % 1 : x) },
      laps: [[null, false, 'untimed'], [30, true, null], [30, false, 'reset']],
    },
    {
      // Backwards over the line and forwards again: no lap in that.
      name: 'rolling back over the line',
      opts: { edit: (t, x) => (t > 47.75 && t < 47.85 ? 0.9995 : x) },
      laps: [[null, false, 'untimed'], [30, true, null], [30, true, null]],
    },
  ];
  for (const c of cases) {
    const timer = new LapTimer();
    const laps = drive(timer, c.opts);
    assert.deepEqual(summary(laps), c.laps, c.name);
    const timed = laps.filter((l) => l.time !== null);
    assert.equal(timer.last, timed.length ? timed[timed.length - 1] : null, c.name);
    const valid = timed.filter((l) => l.valid);
    assert.equal(timer.best?.time ?? null, valid.length ? Math.min(...valid.map((l) => l.time)) : null, c.name);
  }

  // The running time counts from the interpolated crossing; the laps' samples make references that agree with
  // the laps' own times.
  const timer = new LapTimer();
  const laps = drive(timer, { lap: 30, seconds: 80 });
  closeTo(timer.running, 80.0037 - 77.7, 1e-3, 'running time');
  const ref = new ReferenceLap(laps[1].samples, laps[1].time);
  closeTo(ref.timeAt(0.5), timeTo(0.5, 30), 1e-3, 'reference from the timer');
  closeTo(lapDelta(ref, timer.running, timer.lastX), 0, 1e-3, 'delta to the same pace');

  // The samples of a lap longer than the limit are let go; its time stays.
  const small = new LapTimer({ maxSamples: 100 });
  const long = drive(small, { lap: 30, seconds: 50 });
  assert.equal(long[1].samples, null);
  closeTo(long[1].time, 30, 1e-3, 'time of a lap without samples');
  assert.equal(new LapTimer().running, null);
});

// The page's laps with the relay's lap messages. The car joins 5 s before the line, drives laps of `times`, each
// evenly slower or faster than a 30 s lap, then 90 % of a lap at the pace of a 30.6 s one. Each message is sent
// `after` seconds after the crossing that ends its lap (before it when negative), its time 3 ms off the page's.
test('the lap board: the page\'s laps, the relay\'s word on them, and the reference', () => {
  const BASE = 30;
  const times = [30.5, 30, 30.4];
  const s1 = (lap, time, valid, reason = null) => ({ session: 's1', lap, time, valid, reason, sectors: [] });
  const cases = [
    {
      name: 'no messages: the page\'s own laps',
      messages: [],
      last: 30.4,
      best: 30,
    },
    {
      name: 'the relay rules the fastest lap out',
      messages: [s1(1, 41, false, 'first lap'), s1(2, 30.5, true), s1(3, 30, false, 'reset'), s1(4, 30.4, true)],
      last: 30.4,
      best: 30.4,
    },
    {
      name: 'messages just before the page sees the crossing',
      after: -0.01,
      messages: [s1(1, 41, false, 'first lap'), s1(2, 30.5, true), s1(3, 30, false, 'reset'), s1(4, 30.4, true)],
      last: 30.4,
      best: 30.4,
    },
    {
      // The page joined after the best lap: no delta rather than one against another lap.
      name: 'the best lap is one the page did not see',
      messages: [s1(1, 29.5, true), s1(2, 30.5, true), s1(3, 30, true), s1(4, 30.4, true)],
      last: 30.4,
      best: 29.5,
      reference: null,
    },
    {
      name: 'a new session starts its own best',
      messages: [s1(2, 30.5, true), s1(3, 30, true), { ...s1(1, 30.4, true), session: 's2' }],
      last: 30.4,
      best: 30.4,
    },
  ];
  for (const c of cases) {
    const board = new LapBoard();
    const paces = [...times, 30.6];
    // Where each lap ends on the packets' clock; the messages for laps 1 to 4 go with the crossings 0 to 3.
    const ends = [1005];
    for (const l of [...times, 0.9 * 30.6]) ends.push(ends[ends.length - 1] + l);
    const due = c.messages.map((m, i) => ({ at: ends[i + (4 - c.messages.length)] + (c.after ?? 0.05), m }));
    for (let s = 1000.0037; s < ends[ends.length - 1]; s += 1 / 60) {
      while (due.length && due[0].at <= s) {
        const { m } = due.shift();
        board.relayLap({ kind: 'lap', ...m, time: m.time + 0.003 });
      }
      const i = ends.findIndex((e) => e > s);
      const u = i === 0 ? BASE - (ends[0] - s) : ((s - ends[i - 1]) * BASE) / paces[i - 1];
      const x = distance(u, BASE);
      board.packet(s, x - Math.floor(x));
    }
    closeTo(board.last.time, c.last, 0.005, `${c.name}: last`);
    closeTo(board.best.time, c.best, 0.005, `${c.name}: best`);
    // 27 s into the lap at the pace of 30.6 s against the best lap's pace.
    const ref = c.reference === undefined ? c.best : null;
    const delta = ref === null ? null : (27 * (30.6 - ref)) / BASE;
    if (delta === null) {
      assert.equal(board.delta, null, `${c.name}: delta`);
      assert.equal(board.predicted, null, `${c.name}: predicted`);
    } else {
      closeTo(board.delta, delta, 0.02, `${c.name}: delta`);
      closeTo(board.predicted, ref + delta, 0.02, `${c.name}: predicted`);
    }
    closeTo(board.running, 0.9 * 30.6, 0.02, `${c.name}: running`);
  }
});

test('lap times and deltas as text', () => {
  const times = [
    [92.345, '1:32.345'],
    [58.1204, '58.120'],
    [59.9996, '1:00.000'],
    [600.5, '10:00.500'],
    [0, '0.000'],
    [null, '–'],
    [NaN, '–'],
  ];
  for (const [s, text] of times) assert.equal(lapTimeText(s), text, String(s));
  assert.equal(lapTimeText(92.36, 1), '1:32.4');
  assert.equal(lapTimeText(9.96, 1), '10.0');
  const deltas = [
    [-0.5, '\u22120.500'],
    [0.0344, '+0.034'],
    [-0.0004, '0.000'],
    [12.3456, '+12.346'],
    [null, '–'],
    [Infinity, '–'],
  ];
  for (const [s, text] of deltas) assert.equal(deltaText(s), text, String(s));
  assert.equal(deltaText(-0.496, 2), '\u22120.50');
  assert.equal(deltaText(0.004, 2), '0.00');
});

// The car of the lap board test without messages: laps of 30.5, 30 and 30.4 s, then 90 % of one at the pace of
// 30.6 s. The reference for the delta: the best, the previous lap, or one given from the relay's record.
test('the lap board\'s reference: best, previous, or a recorded lap given', () => {
  const BASE = 30;
  const paces = [30.5, 30, 30.4, 30.6];
  const board = new LapBoard();
  const ends = [1005];
  for (const l of [...paces.slice(0, 3), 0.9 * 30.6]) ends.push(ends[ends.length - 1] + l);
  for (let s = 1000.0037; s < ends[ends.length - 1]; s += 1 / 60) {
    const i = ends.findIndex((e) => e > s);
    const u = i === 0 ? BASE - (ends[0] - s) : ((s - ends[i - 1]) * BASE) / paces[i - 1];
    const x = distance(u, BASE);
    board.packet(s, x - Math.floor(x));
  }
  const against = (ref) => (27 * (30.6 - ref)) / BASE;
  closeTo(board.delta, against(30), 0.02, 'the best');
  board.setPreference('previous');
  closeTo(board.delta, against(30.4), 0.02, 'the previous lap');
  // A lap the page never saw, from the relay's record: 31 s.
  const recorded = new ReferenceLap(lapColumns(31, { phase: 0.006 }), 31);
  board.useReference(recorded);
  assert.equal(board.activeReference, recorded);
  closeTo(board.delta, against(31), 0.02, 'the recorded lap');
  closeTo(board.predicted, 31 + against(31), 0.02, 'predicted against the recorded lap');
  board.useReference(null);
  board.setPreference('best');
  closeTo(board.delta, against(30), 0.02, 'the best again');
});

test('a reference keeps where each of its points came from', () => {
  const cases = [
    {
      // A sample from before the line, one not a number and a roll back: the points kept name their rows.
      cols: { t: [-0.02, 0.01, 0.02, 0.03, 0.04, 0.05], x_pct: [0.9999, 0.0001, NaN, 0.0003, 0.0002, 0.0004] },
      x: [-0.0001, 0.0001, 0.0003, 0.0004],
      index: [0, 1, 3, 5],
    },
    {
      // The first sample a little past the line: the line is pinned with that sample's values, as is the end.
      cols: { t: [0.01, 0.02, 0.5, 0.99], x_pct: [0.0001, 0.0003, 0.5, 0.9995] },
      time: 1,
      x: [0, 0.0001, 0.0003, 0.5, 0.9995, 1],
      index: [0, 0, 1, 2, 3, 3],
    },
  ];
  for (const c of cases) {
    const ref = new ReferenceLap(c.cols, c.time ?? null);
    assert.deepEqual(ref.x.map((x) => +x.toFixed(4)), c.x);
    assert.deepEqual(ref.index, c.index);
  }
});
