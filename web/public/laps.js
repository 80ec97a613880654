// Lap timing from the stream: where the car crosses the line, the running, last and best lap, and the delta to a
// reference lap by lap distance. No DOM here: node's test runner loads this module.
import { isGap } from './telemetry.js';

// The widest step in lap distance between two samples that is still one stretch of driving: about 80 m of a
// 4 km lap, a second at speed. Wider is a hole (samples missing, a reset that moved the car), across which
// nothing is interpolated.
export const MAX_X_STEP = 0.02;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A step in lap distance, taking the short way round the line: 0.99 to 0.01 is +0.02, not -0.98.
export function stepAcrossLine(from, to) {
  const d = to - from;
  if (d < -0.5) return d + 1;
  if (d > 0.5) return d - 1;
  return d;
}

// A lap to compare against: the time into the lap at each lap distance. Samples are columns as the relay's lap
// API gives them: t in seconds since the lap started and x_pct from 0 to 1; `time` is the lap's time when known.
// Lap distance is unwrapped across the line (samples from just before the line count below 0, those after the
// next crossing above 1), and only samples that go further round than all before them are kept: a car that
// rolls back or is put back keeps the time it first got there. A sample without a time or a distance is skipped;
// a clock that runs back ends the usable part of the lap.
export class ReferenceLap {
  constructor({ t, x_pct: x }, time = null) {
    const us = [];
    const ts = [];
    const is = [];
    let u = null;
    let prevX = null;
    for (let i = 0; i < Math.min(t.length, x.length); i++) {
      if (!finite(t[i]) || !finite(x[i]) || x[i] < 0 || x[i] > 1) continue;
      u = u === null ? x[i] : u + stepAcrossLine(prevX, x[i]);
      prevX = x[i];
      us.push(u);
      ts.push(t[i]);
      is.push(i);
    }
    // Which turn of the unwrapped distance is this lap: the one that starts nearest 0 and ends nearest 1.
    const last = us[us.length - 1];
    if (us.length && Math.abs(us[0] - 1) + Math.abs(last - 2) < Math.abs(us[0]) + Math.abs(last - 1)) {
      for (let i = 0; i < us.length; i++) us[i] -= 1;
    }
    this.x = [];
    this.t = [];
    // Where each point came from in the columns given, for the lap's other values at the same point.
    this.index = [];
    for (let i = 0; i < us.length; i++) {
      const lastT = this.t[this.t.length - 1];
      // A clock that ran back further than a gap was restarted: what comes after is on another clock.
      if (this.t.length && isGap(ts[i], lastT)) break;
      if (this.x.length && (us[i] <= this.x[this.x.length - 1] || ts[i] <= lastT)) continue;
      this.x.push(us[i]);
      this.t.push(ts[i]);
      this.index.push(is[i]);
    }
    // The lap starts at the line at t = 0 and, with its time known, ends there: both pin the ends of the lap
    // when the nearest sample is a little way off. The values there are those of that sample.
    if (this.x.length && this.x[0] > 0 && this.x[0] <= MAX_X_STEP && this.t[0] > 0) {
      this.x.unshift(0);
      this.t.unshift(0);
      this.index.unshift(this.index[0]);
    }
    const n = this.x.length;
    if (finite(time) && n && this.x[n - 1] < 1 && 1 - this.x[n - 1] <= MAX_X_STEP && time > this.t[n - 1]) {
      this.x.push(1);
      this.t.push(time);
      this.index.push(this.index[n - 1]);
    }
    this.time = finite(time) ? time : this.timeAt(1);
  }

  // The time into this lap at lap distance `x`, interpolated between the samples either side; null where the
  // lap has no samples close enough on both sides.
  timeAt(x) {
    const xs = this.x;
    if (!finite(x) || !xs.length || x < xs[0] || x > xs[xs.length - 1]) return null;
    let lo = 0;
    let hi = xs.length - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (xs[mid] <= x) lo = mid;
      else hi = mid;
    }
    if (xs[lo] === x) return this.t[lo];
    if (xs[hi] === x) return this.t[hi];
    if (xs[hi] - xs[lo] > MAX_X_STEP) return null;
    return this.t[lo] + ((x - xs[lo]) / (xs[hi] - xs[lo])) * (this.t[hi] - this.t[lo]);
  }
}

// Ahead (negative) or behind (positive) the reference, in seconds: the time `into` this lap at lap distance `x`
// minus the reference's time at the same distance. Null without a reference or where it has no time.
export function lapDelta(reference, into, x) {
  if (!reference || !finite(into)) return null;
  const at = reference.timeAt(x);
  return at === null ? null : into - at;
}

// This lap's time if the rest of it goes as the reference's did.
export function predictedLapTime(reference, into, x) {
  const d = lapDelta(reference, into, x);
  return d === null || !finite(reference.time) ? null : reference.time + d;
}

// The laps of the stream as the page sees them: it times a lap from one crossing of the line to the next,
// interpolating the moment of each crossing between the samples either side. A lap with a gap in the packets or
// a jump in lap distance is kept but not valid; a crossing inside a gap leaves the next lap untimed, as is the
// lap the page joined in. Each lap's samples (t since its start, x_pct) are kept up to `maxSamples`, for use as a
// reference.
export class LapTimer {
  constructor({ maxSamples = 60 * 900 } = {}) {
    this.maxSamples = maxSamples;
    this.start = null;
    this.reason = null;
    this.lastT = null;
    this.lastX = null;
    this.pos = 0;
    this.turns = 0;
    this.samples = { t: [], x_pct: [] };
    this.last = null;
    this.best = null;
  }

  // Time into the current lap at the newest sample; null while the lap's start is unknown.
  get running() {
    return this.start === null || this.lastT === null ? null : this.lastT - this.start;
  }

  // Feeds one sample: `t` in seconds on a clock that never steps back (the plots' time), `x` the lap distance
  // (null when the packet had none). Returns the lap it completed, if it crossed the line:
  // {time, valid, reason, samples}, with time null for a lap whose start the page did not see. A car that
  // backs over the line and drives on crosses it once: only a crossing further round than any before counts.
  push(t, x) {
    if (!finite(t) || !finite(x)) return null;
    if (this.lastT === null) {
      this.pos = x;
      this.turns = 0;
      this.begin(null, t, x, null);
      return null;
    }
    if (t <= this.lastT) return null;
    const gap = isGap(this.lastT, t);
    const step = stepAcrossLine(this.lastX, x);
    const from = this.pos;
    this.pos += step;
    const turns = Math.floor(this.pos);
    const crossed = turns > this.turns && step > 0 && step <= MAX_X_STEP;
    this.turns = Math.max(this.turns, turns);
    let done = null;
    if (crossed && !gap) {
      const at = this.lastT + ((turns - from) / step) * (t - this.lastT);
      done = this.finish(at, this.reason);
      this.begin(at, t, x, null);
    } else if (crossed) {
      done = this.finish(null, 'gap');
      this.begin(null, t, x, 'gap');
    } else {
      if (gap) this.reason ??= 'gap';
      else if (Math.abs(step) > MAX_X_STEP) this.reason ??= 'reset';
      this.add(t, x);
    }
    return done;
  }

  begin(start, t, x, reason) {
    this.start = start;
    this.reason = start === null ? (reason ?? 'untimed') : reason;
    this.samples = { t: [], x_pct: [] };
    this.add(t, x);
  }

  add(t, x) {
    this.lastT = t;
    this.lastX = x;
    if (this.start === null || this.samples === null) return;
    if (this.samples.t.length >= this.maxSamples) {
      this.samples = null;
      return;
    }
    this.samples.t.push(t - this.start);
    this.samples.x_pct.push(x);
  }

  finish(at, reason) {
    const time = this.start === null || at === null ? null : at - this.start;
    const lap = {
      time,
      valid: time !== null && reason === null,
      reason: time === null ? (reason ?? 'untimed') : reason,
      samples: this.samples,
    };
    if (time !== null) {
      this.last = lap;
      if (lap.valid && (this.best === null || time < this.best.time)) this.best = lap;
    }
    return lap;
  }
}

// How close the page's time for a lap and the relay's must be to be the same lap.
const PAIR_SECONDS = 0.1;
// Laps and messages waiting to be paired: the two arrive close together, in either order.
const UNPAIRED_KEPT = 4;

// What the page shows of the laps. The page times the laps in the packets it gets; the relay's lap messages, when
// there are any, have the last word on each lap's time and validity, and are paired with the page's laps by their
// times. The reference for the delta is the best lap (the relay's best once it has sent laps), or the previous one
// when preferred, as long as the page saw that lap whole; without it the delta is unknown rather than measured
// against another lap. A lap the relay recorded, given with useReference, takes the place of the page's own.
export class LapBoard {
  constructor(options = {}) {
    this.timer = new LapTimer(options);
    this.session = null;
    this.relayLast = null;
    this.relayBest = null;
    this.laps = [];
    this.messages = [];
    this.referenceLap = null;
    this.reference = null;
    this.external = null;
    this.prefer = 'best';
  }

  // 'best' or 'previous': which of the page's own laps is the reference.
  setPreference(prefer) {
    this.prefer = prefer === 'previous' ? 'previous' : 'best';
    this.chooseReference();
  }

  // A ReferenceLap from elsewhere for the delta, in place of the page's own choice; null gives that back.
  useReference(reference) {
    this.external = reference;
  }

  get activeReference() {
    return this.external ?? this.reference;
  }

  // A packet's time (the plots' clock) and lap distance. Returns the lap it completed, if any.
  packet(t, x) {
    const lap = this.timer.push(t, x);
    if (!lap || lap.time === null) return lap;
    lap.number = null;
    const message = this.messages.find((m) => Math.abs(m.time - lap.time) <= PAIR_SECONDS);
    if (message) this.pair(lap, message);
    else keep(this.laps, lap);
    this.chooseReference();
    return lap;
  }

  // A lap message from the relay, as parseMessage gives it.
  relayLap(msg) {
    if (msg.session !== this.session) {
      // Another session: its laps start again, and so does its best.
      this.session = msg.session;
      this.relayLast = null;
      this.relayBest = null;
      this.messages = [];
    }
    if (this.relayLast === null || msg.lap >= this.relayLast.lap) this.relayLast = msg;
    if (msg.valid && msg.time !== null && (this.relayBest === null || msg.time < this.relayBest.time)) {
      this.relayBest = msg;
    }
    const lap = msg.time === null ? null : this.laps.find((l) => Math.abs(l.time - msg.time) <= PAIR_SECONDS);
    if (lap) this.pair(lap, msg);
    else if (msg.time !== null) keep(this.messages, msg);
    this.chooseReference();
  }

  pair(lap, msg) {
    this.laps = this.laps.filter((l) => l !== lap);
    this.messages = this.messages.filter((m) => m !== msg);
    lap.number = msg.lap;
    lap.session = msg.session;
    lap.valid = msg.valid;
    lap.reason = msg.reason;
  }

  chooseReference() {
    let want = this.timer.best;
    if (this.prefer === 'previous') {
      want = this.timer.last;
    } else if (this.relayBest !== null) {
      const best = this.relayBest;
      const same = (l) => l && l.session === best.session && l.number === best.lap;
      want = [this.referenceLap, this.timer.last, ...this.laps].find(same) ?? null;
    }
    if (want === this.referenceLap) return;
    this.referenceLap = want;
    this.reference = want?.samples ? new ReferenceLap(want.samples, want.time) : null;
  }

  get running() {
    return this.timer.running;
  }

  // {time, valid, reason} of the last lap and of the best: the relay's once it has sent laps, else the page's.
  get last() {
    return this.relayLast ?? this.timer.last;
  }

  get best() {
    return this.relayBest ?? (this.relayLast ? null : this.timer.best);
  }

  get delta() {
    return lapDelta(this.activeReference, this.timer.running, this.timer.lastX);
  }

  get predicted() {
    return predictedLapTime(this.activeReference, this.timer.running, this.timer.lastX);
  }
}

function keep(list, item) {
  list.push(item);
  if (list.length > UNPAIRED_KEPT) list.shift();
}

// 92.345 as "1:32.345"; under a minute "58.120"; null as a dash. `digits` after the point.
export function lapTimeText(seconds, digits = 3) {
  if (!finite(seconds)) return '–';
  const scale = 10 ** digits;
  const units = Math.round(Math.abs(seconds) * scale);
  const sign = seconds < 0 && units ? '\u2212' : '';
  const m = Math.floor(units / (60 * scale));
  const s = ((units % (60 * scale)) / scale).toFixed(digits);
  return m ? `${sign}${m}:${s.padStart(digits + 3, '0')}` : `${sign}${s}`;
}

// A delta as a signed number with a true minus sign: "−0.512" ahead, "+0.034" behind, null as a dash.
export function deltaText(seconds, digits = 3) {
  if (!finite(seconds)) return '–';
  const text = Math.abs(seconds).toFixed(digits);
  if (Number(text) === 0) return text;
  return (seconds < 0 ? '\u2212' : '+') + text;
}
