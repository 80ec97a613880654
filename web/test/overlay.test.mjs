import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  LiveLap,
  MAX_GRID,
  MIN_GRID,
  deltaOnGrid,
  distanceGrid,
  gridPoints,
  lapOnGrid,
  overlayData,
} from '../public/overlay.js';
import { distance, timeTo } from './car.mjs';

// Values that depend on where the car is, not when: two laps at different paces have the same values at the same
// lap distance.
const valuesAt = (x) => ({
  Speed: 100 + 50 * Math.sin(2 * Math.PI * x),
  Throttle: x,
  Brake: 1 - x,
  Gear: 1 + Math.floor(x * 6),
  SteeringWheelAngle: 0.5 * Math.sin(4 * Math.PI * x),
  RPM: 5000 + 5000 * x,
});
// The same in the page's units, as parseMessage gives a packet's.
const packetAt = (x) => packetOf(valuesAt(x));
const packetOf = (v) => {
  return {
    speed: v.Speed,
    throttle: v.Throttle * 100,
    brake: v.Brake * 100,
    gear: v.Gear,
    steering: (v.SteeringWheelAngle * 180) / Math.PI,
    rpm: v.RPM,
  };
};

// A lap's columns as the relay's API gives them, 60 Hz from `phase`; `edit(row, i)` may change or drop a row.
function lapColumns(lap, { dt = 1 / 60, phase = 0.004, edit = (r) => r } = {}) {
  const cols = { t: [], x_pct: [], Speed: [], Throttle: [], Brake: [], Gear: [], SteeringWheelAngle: [], RPM: [] };
  let i = 0;
  for (let t = phase; t < lap; t += dt, i++) {
    const x = distance(t, lap);
    const row = edit({ t, x_pct: x, ...valuesAt(x) }, i);
    if (row) for (const k of Object.keys(cols)) cols[k].push(row[k]);
  }
  return cols;
}

function closeTo(got, expected, within, what) {
  assert.ok(got !== null && Math.abs(got - expected) <= within, `${what}: ${got}, expected ${expected} ± ${within}`);
}

test('a lap on the distance grid: values and times where the car was, in the page\'s units', () => {
  const LAP = 90;
  const grid = distanceGrid(5400);
  assert.equal(grid.length, 5401);
  assert.equal(grid[0], 0);
  assert.equal(grid[5400], 100);
  const cases = [
    { name: 'a clean lap', cols: lapColumns(LAP), holes: [] },
    {
      // 0.3 to 0.4 of the lap missing: nothing there, the rest as it was.
      name: 'a stretch without samples',
      cols: lapColumns(LAP, { edit: (r) => (r.x_pct > 0.3 && r.x_pct < 0.4 ? null : r) }),
      holes: [[0.3, 0.4]],
    },
    {
      // One packet without a speed: the speed breaks either side of it, the other values do not.
      name: 'a value missing',
      cols: lapColumns(LAP, { edit: (r, i) => (i === 2700 ? { ...r, Speed: null } : r) }),
      missing: [distance(0.004 + 2699 / 60, LAP), distance(0.004 + 2701 / 60, LAP)],
      holes: [],
    },
  ];
  for (const c of cases) {
    const on = lapOnGrid(c.cols, LAP, grid);
    const inHole = (x) => c.holes.some(([a, b]) => x > a && x < b);
    // Between the hole and the samples either side of it, a grid point may fall either way.
    const edge = (x) => c.holes.some(([a, b]) => Math.abs(x - a) < 5e-4 || Math.abs(x - b) < 5e-4);
    const near = (x) => c.missing && x > c.missing[0] && x < c.missing[1];
    let broken = 0;
    for (let i = 0; i < grid.length; i++) {
      const x = grid[i] / 100;
      const what = `${c.name} at ${grid[i].toFixed(2)} %`;
      if (edge(x)) continue;
      if (inHole(x)) {
        assert.equal(on.speed[i], null, what);
        assert.equal(on.time[i], null, what);
        continue;
      }
      const want = packetAt(x);
      closeTo(on.time[i], timeTo(x, LAP), 2e-3, `${what}: time`);
      if (near(x)) broken++;
      if (near(x)) assert.equal(on.speed[i], null, `${what}: the missing speed`);
      else closeTo(on.speed[i], want.speed, 0.05, `${what}: speed`);
      closeTo(on.throttle[i], want.throttle, 0.01, `${what}: throttle`);
      closeTo(on.brake[i], want.brake, 0.01, `${what}: brake`);
      closeTo(on.steering[i], want.steering, 0.05, `${what}: steering`);
      closeTo(on.rpm[i], want.rpm, 1, `${what}: rpm`);
      // The gear is held from the sample before, never a blend of two gears: a shift shows where it happened.
      assert.ok(Number.isInteger(on.gear[i]), `${what}: gear ${on.gear[i]}`);
      assert.ok(Math.abs(on.gear[i] - want.gear) <= 1, `${what}: gear ${on.gear[i]}, expected ${want.gear}`);
    }
    if (c.missing) assert.ok(broken > 0, `${c.name}: no grid point next to the missing value`);
    // The ends of the lap are at the line: the start at 0 s, the end at the lap's time.
    closeTo(on.time[0], 0, 1e-9, `${c.name}: start`);
    closeTo(on.time[grid.length - 1], LAP, 1e-9, `${c.name}: end`);
  }

  // Rubbish in the columns is no value; no columns at all, no lap.
  const odd = lapColumns(LAP, { edit: (r) => ({ ...r, Gear: 2.5, RPM: 'fast' }) });
  const on = lapOnGrid(odd, LAP, grid);
  assert.ok(on.gear.every((g) => g === null) && on.rpm.every((v) => v === null));
  assert.ok(on.speed.some((v) => v !== null));
  const empty = lapOnGrid({}, null, grid);
  assert.equal(empty.samples, 0);
  assert.ok(empty.time.every((v) => v === null) && empty.speed.every((v) => v === null));
});

test('the delta between two laps by distance', () => {
  const grid = distanceGrid(5400);
  const fast = lapOnGrid(lapColumns(90, { phase: 0.003 }), 90, grid);
  const slow = lapOnGrid(lapColumns(90.5, { phase: 0.011 }), 90.5, grid);
  const delta = deltaOnGrid(fast, slow, grid.length);
  for (let i = 0; i < grid.length; i += 50) {
    const x = grid[i] / 100;
    closeTo(delta[i], timeTo(x, 90) - timeTo(x, 90.5), 2e-3, `at ${grid[i].toFixed(1)} %`);
  }
  closeTo(delta[grid.length - 1], -0.5, 0.02, 'at the line');
  assert.ok(deltaOnGrid(fast, null, 3).every((v) => v === null));
});

test('the lap being driven, filled packet by packet, is the same lap as drawn from its record', () => {
  const LAP = 60;
  const cases = [
    { name: 'a clean lap' },
    { name: 'a stretch without packets', edit: (r) => (r.x_pct > 0.5 && r.x_pct < 0.56 ? null : r) },
    // Rolling back for a moment: only further round than before counts, as in a recorded lap.
    { name: 'rolling back', edit: (r, i) => (i > 1500 && i < 1530 ? { ...r, x_pct: r.x_pct - 0.004 } : r) },
    { name: 'packets at 20 Hz', dt: 1 / 20 },
  ];
  for (const c of cases) {
    const cols = lapColumns(LAP, { dt: c.dt, edit: c.edit });
    const grid = distanceGrid(LAP * 60);
    const recorded = lapOnGrid(cols, null, grid);
    const ref = lapOnGrid(lapColumns(LAP + 0.5), LAP + 0.5, grid);
    const live = new LiveLap(grid);
    live.setReference(ref.reference);
    const before = live.version;
    for (let i = 0; i < cols.t.length; i++) {
      const row = Object.fromEntries(Object.keys(cols).map((k) => [k, cols[k][i]]));
      live.push(cols.t[i], cols.x_pct[i], packetOf(row));
    }
    assert.ok(live.version > before, `${c.name}: the version moves with each packet`);
    const delta = deltaOnGrid(recorded, ref, grid.length);
    for (let i = 0; i < grid.length; i++) {
      const what = `${c.name} at ${grid[i].toFixed(2)} %`;
      for (const key of ['time', 'speed', 'gear', 'rpm']) {
        const a = live[key][i];
        const b = recorded[key][i];
        if (a === null || b === null) assert.equal(a, b, `${what}: ${key}`);
        else closeTo(a, b, 1e-6 * Math.max(1, Math.abs(b)), `${what}: ${key}`);
      }
      if (delta[i] === null) assert.equal(live.delta[i], null, `${what}: delta`);
      else closeTo(live.delta[i], delta[i], 1e-6, `${what}: delta`);
    }
  }
});

test('the lap being driven: a new lap, another reference, another grid, an untimed lap', () => {
  const grid = distanceGrid(3600);
  const cols = lapColumns(60);
  const feed = (live, until, timed = true) => {
    for (let i = 0; i < cols.t.length && cols.x_pct[i] <= until; i++) {
      live.push(timed ? cols.t[i] : null, cols.x_pct[i], packetAt(cols.x_pct[i]));
    }
  };
  const slower = lapOnGrid(lapColumns(61), 61, grid);
  const live = new LiveLap(grid);
  feed(live, 0.5);
  const at = (x) => Math.round(x * (grid.length - 1));
  assert.equal(live.delta[at(0.25)], null, 'no reference, no delta');
  assert.ok(live.speed[at(0.25)] !== null && live.speed[at(0.75)] === null, 'drawn as far as the car got');
  // How far it got: the last point filled, for a view that draws only what is new.
  assert.ok(live.speed[live.end] !== null && live.speed[live.end + 1] === null);
  assert.ok(at(0.5) - live.end >= 0 && at(0.5) - live.end <= 3, `filled up to ${live.end}`);

  // A reference given mid-lap: the delta of the lap so far at once.
  let layout = live.layout;
  live.setReference(slower.reference);
  assert.ok(live.layout > layout);
  closeTo(live.delta[at(0.25)], timeTo(0.25, 60) - timeTo(0.25, 61), 2e-3, 'the delta once the reference came');

  // A finer grid: the lap so far drawn again on it; the reference's times on the old grid are no use.
  const finer = distanceGrid(7200);
  live.setGrid(finer);
  assert.equal(live.speed.length, finer.length);
  assert.equal(live.reference, null);
  closeTo(live.speed[Math.round(0.25 * (finer.length - 1))], packetAt(0.25).speed, 0.05, 'speed on the finer grid');

  // A new lap: nothing drawn until its packets come.
  layout = live.layout;
  live.reset();
  assert.ok(live.layout > layout);
  assert.ok(live.speed.every((v) => v === null) && live.time.every((v) => v === null));
  assert.equal(live.end, -1);

  // The lap the page joined in: values by distance, no times, so no delta.
  const joined = new LiveLap(grid);
  joined.setReference(slower.reference);
  for (let i = 1000; i < 2000; i++) joined.push(null, cols.x_pct[i], packetAt(cols.x_pct[i]));
  const mid = at(cols.x_pct[1500]);
  assert.ok(joined.speed[mid] !== null);
  assert.equal(joined.time[mid], null);
  assert.equal(joined.delta[mid], null);
  assert.equal(joined.speed[at(0.01)], null, 'nothing before where it joined');

  // A lap timed from the line whose first packet reads 1 (the line itself) starts there, not at its end.
  const fromLine = new LiveLap(grid);
  fromLine.push(0.001, 1, packetAt(0));
  fromLine.push(1 / 60, 0.0005, packetAt(0.0005));
  assert.ok(fromLine.speed[0] !== null && fromLine.speed[grid.length - 1] === null);
});

test('grids and the plots\' data', () => {
  assert.equal(gridPoints(7200), 7201);
  assert.equal(gridPoints(10), MIN_GRID + 1);
  assert.equal(gridPoints(1e6), MAX_GRID + 1);
  assert.equal(gridPoints(NaN), MIN_GRID + 1);
  const grid = distanceGrid(1000);
  const lap = { speed: ['a'], throttle: ['t'], brake: ['b'], steering: ['s'], gear: ['g'], rpm: ['r'] };
  const data = overlayData(grid, lap, null, null);
  // The reference's series first (drawn beneath), then the lap's.
  assert.equal(data.speed[0], grid);
  assert.equal(data.speed[2], lap.speed);
  assert.equal(data.speed[1].length, grid.length);
  assert.ok(data.speed[1].every((v) => v === null));
  assert.deepEqual(data.pedals.slice(3), [['t'], ['b']]);
  assert.equal(data.delta[1].length, grid.length);
});
