// Laps by lap distance, for drawing one over another: each lap's values resampled on one grid of lap distance
// (0 to 100 %), so two laps share the plots' x values; the lap being driven filled in packet by packet; the time
// between two laps at each point. No DOM here.
import { MAX_X_STEP, ReferenceLap, stepAcrossLine } from './laps.js';

// The values drawn, by the API's column names, in the units the page shows (as parseMessage gives a packet's).
export const CHANNELS = [
  { key: 'speed', column: 'Speed', factor: 1 },
  { key: 'throttle', column: 'Throttle', factor: 100 },
  { key: 'brake', column: 'Brake', factor: 100 },
  { key: 'steering', column: 'SteeringWheelAngle', factor: 180 / Math.PI },
  { key: 'gear', column: 'Gear', factor: 1, step: true },
  { key: 'rpm', column: 'RPM', factor: 1 },
];

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function columnValue(channel, v) {
  if (!finite(v)) return null;
  if (channel.step) return Number.isInteger(v) ? v : null;
  return v * channel.factor;
}

// About as many points as the laps have samples (a 2-minute lap at 60 Hz: 7,200), within bounds: fewer would
// blur braking points, more only costs drawing time.
export const MIN_GRID = 1000;
export const MAX_GRID = 12000;

// How many points the grid for laps of `samples` samples has.
export function gridPoints(samples) {
  return Math.min(Math.max(Math.round(finite(samples) ? samples : 0), MIN_GRID), MAX_GRID) + 1;
}

// The grid of lap distance in percent, 0 to 100, fine enough for laps of `samples` samples.
export function distanceGrid(samples) {
  const n = gridPoints(samples) - 1;
  const grid = new Array(n + 1);
  for (let i = 0; i <= n; i++) grid[i] = (i * 100) / n;
  return grid;
}

const nulls = (n) => new Array(n).fill(null);

// One lap's columns as the API gives them ({t, x_pct, Speed, ...}) on `grid`: {reference, time, speed, ...},
// each an array along the grid, null where the lap has no samples close enough on both sides or a value is
// missing. Values are interpolated between the samples either side, the gear held from the one before.
// `reference` is the lap's ReferenceLap, `time` the time into the lap at each point.
export function lapOnGrid(columns, lapTime, grid) {
  const ref = new ReferenceLap(
    { t: Array.isArray(columns?.t) ? columns.t : [], x_pct: Array.isArray(columns?.x_pct) ? columns.x_pct : [] },
    lapTime,
  );
  const n = grid.length;
  const out = { reference: ref, time: nulls(n), samples: ref.x.length };
  const sources = CHANNELS.map((c) => (Array.isArray(columns?.[c.column]) ? columns[c.column] : []));
  CHANNELS.forEach((c) => (out[c.key] = nulls(n)));
  const { x: xs, t: ts, index } = ref;
  if (!xs.length) return out;
  // Where each point of the grid falls: between samples `at[i]` and the next, `f[i]` of the way; -1 for nowhere.
  const at = new Int32Array(n).fill(-1);
  const f = new Float64Array(n);
  let j = 0;
  for (let i = 0; i < n; i++) {
    const u = grid[i] / 100;
    if (u < xs[0] || u > xs[xs.length - 1]) continue;
    while (j < xs.length - 2 && xs[j + 1] < u) j++;
    const b = Math.min(j + 1, xs.length - 1);
    if (u === xs[j]) f[i] = 0;
    else if (u === xs[b]) f[i] = 1;
    else if (xs[b] - xs[j] > MAX_X_STEP) continue;
    else f[i] = (u - xs[j]) / (xs[b] - xs[j]);
    at[i] = j;
    out.time[i] = ts[j] + f[i] * (ts[b] - ts[j]);
  }
  const last = xs.length - 1;
  CHANNELS.forEach((c, k) => {
    const src = sources[k];
    const dst = out[c.key];
    for (let i = 0; i < n; i++) {
      const a = at[i];
      if (a < 0) continue;
      const fi = f[i];
      const va = columnValue(c, src[index[a]]);
      if (fi === 0 || (c.step && fi < 1)) {
        dst[i] = va;
        continue;
      }
      const vb = columnValue(c, src[index[Math.min(a + 1, last)]]);
      if (fi === 1) dst[i] = vb;
      else dst[i] = va === null || vb === null ? null : va + fi * (vb - va);
    }
  });
  return out;
}

// The time `a` took to each point of the grid minus the time `b` took: ahead negative, behind positive.
export function deltaOnGrid(a, b, n) {
  const out = nulls(n);
  if (!a || !b) return out;
  for (let i = 0; i < n; i++) {
    const ta = a.time[i];
    const tb = b.time[i];
    if (ta !== null && tb !== null) out[i] = ta - tb;
  }
  return out;
}

// The lap being driven, on a grid, filled in as its packets arrive: each packet fills the points between the
// one before it and itself, so a redraw costs no more work than the packets since the last. Its raw samples are
// kept (up to `maxSamples`) to fill another grid when the reference changes. As with a reference, only a sample
// further round than all before counts, and nothing is drawn across a hole in the samples.
export class LiveLap {
  constructor(grid, { maxSamples = 60 * 900 } = {}) {
    this.maxSamples = maxSamples;
    this.raw = [];
    this.reference = null;
    this.refTime = null;
    // `version` counts every change; `layout` only those that put new arrays in place of the old.
    this.version = 0;
    this.layout = 0;
    this.setGrid(grid);
  }

  setGrid(grid) {
    this.grid = grid;
    this.refill();
  }

  // The reference's time at each point of the grid, for the delta; null: no delta.
  setReference(reference) {
    this.reference = reference;
    const n = this.grid.length;
    this.refTime = reference ? this.grid.map((g) => reference.timeAt(g / 100)) : null;
    this.delta = nulls(n);
    if (this.refTime) {
      for (let i = 0; i < n; i++) {
        if (this.time[i] !== null && this.refTime[i] !== null) this.delta[i] = this.time[i] - this.refTime[i];
      }
    }
    this.version++;
    this.layout++;
  }

  // A new lap begins.
  reset() {
    this.raw = [];
    this.refill();
  }

  refill() {
    const n = this.grid.length;
    this.time = nulls(n);
    this.delta = nulls(n);
    for (const c of CHANNELS) this[c.key] = nulls(n);
    // The furthest point of the grid filled: points are only ever filled further round than those before.
    this.end = -1;
    this.u = null;
    this.prevX = null;
    this.kept = null;
    // A reference's times on another grid are of no use on this one: the caller gives it again.
    if (this.refTime && this.refTime.length !== n) {
      this.refTime = null;
      this.reference = null;
    }
    for (const s of this.raw) this.fill(s);
    this.version++;
    this.layout++;
  }

  // One packet: `t` the time into the lap (null while the lap's start is unknown), `x` the lap distance (0..1),
  // `packet` the values as parseMessage gives them.
  push(t, x, packet) {
    if (!finite(x) || x < 0 || x > 1) return;
    if (this.raw.length >= this.maxSamples) return;
    const s = { t: finite(t) ? t : null, x, v: CHANNELS.map((c) => (finite(packet[c.key]) ? packet[c.key] : null)) };
    this.raw.push(s);
    this.fill(s);
    this.version++;
  }

  fill(s) {
    let u;
    if (this.u !== null) u = this.u + stepAcrossLine(this.prevX, s.x);
    // A timed lap starts at the line: a first sample at 1 is at its start, not its end.
    else u = s.t !== null && s.x >= 1 - MAX_X_STEP ? s.x - 1 : s.x;
    this.u = u;
    this.prevX = s.x;
    const kept = this.kept;
    if (kept && (u <= kept.u || (s.t !== null && kept.t !== null && s.t <= kept.t))) return;
    const here = { u, t: s.t, v: s.v };
    this.kept = here;
    if (!kept && s.t !== null && u > 0 && u <= MAX_X_STEP) {
      // The lap starts at the line at t = 0: a first sample a little way past it pins the line.
      this.fillBetween({ u: 0, t: 0, v: s.v }, here, true);
    } else if (!kept) {
      this.fillBetween(here, here, true);
    } else if (u - kept.u <= MAX_X_STEP) {
      this.fillBetween(kept, here, false);
    }
  }

  // The points of the grid from a to b: those after a up to b, and a's own with `fromA`.
  fillBetween(a, b, fromA) {
    const grid = this.grid;
    const n = grid.length;
    for (let i = Math.max(0, Math.floor(a.u * (n - 1)) - 1); i < n; i++) {
      const g = grid[i] / 100;
      if (g > b.u) break;
      if (g < a.u || (g === a.u && !fromA)) continue;
      const f = b.u === a.u ? 1 : (g - a.u) / (b.u - a.u);
      const t = a.t === null || b.t === null ? null : a.t + f * (b.t - a.t);
      this.time[i] = t;
      CHANNELS.forEach((c, k) => {
        const va = a.v[k];
        const vb = b.v[k];
        if (f === 0) this[c.key][i] = va;
        else if (f === 1) this[c.key][i] = vb;
        else if (c.step) this[c.key][i] = va;
        else this[c.key][i] = va === null || vb === null ? null : va + f * (vb - va);
      });
      const r = this.refTime?.[i] ?? null;
      this.delta[i] = t === null || r === null ? null : t - r;
      if (i > this.end) this.end = i;
    }
  }
}

// The plots' data: x along the grid, then per plot the reference's series and the other lap's (drawn in that
// order, so the lap looked at is on top); either lap may be missing (null), its series then all null.
export function overlayData(grid, lap, reference, delta) {
  const none = nulls(grid.length);
  const a = (key) => lap?.[key] ?? none;
  const b = (key) => reference?.[key] ?? none;
  return {
    speed: [grid, b('speed'), a('speed')],
    pedals: [grid, b('throttle'), b('brake'), a('throttle'), a('brake')],
    steering: [grid, b('steering'), a('steering')],
    gear: [grid, b('gear'), a('gear')],
    rpm: [grid, b('rpm'), a('rpm')],
    delta: [grid, delta ?? none],
  };
}
