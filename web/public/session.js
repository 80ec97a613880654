// The laps of a session as the lap table shows them: what the relay's API listed when the page asked, merged
// with the lap messages that came since, the best lap and the best sectors marked; the room's sessions; and the
// API's addresses. No DOM here.
import { validSession } from './address.js';

// A session with more laps than this is cut short in the table: a bound on what a page holds.
export const MAX_LAPS = 2000;
// As many sessions as the room list shows.
export const MAX_SESSIONS = 200;
const MAX_SECTORS = 8;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const positive = (v) => (finite(v) && v > 0 ? v : null);

// A path segment for the relay's API: percent-encoded, and null for what cannot be one.
function segment(text) {
  return typeof text === 'string' && text !== '.' && text !== '..' && text !== '' ? encodeURIComponent(text) : null;
}

// The API's addresses: the room's sessions, a session's laps, one lap (as JSON or CSV) and a session as CSV.
// Null when the room or the session cannot be put in a path.
export function apiPath(room, session = null, lap = null, { csv = false } = {}) {
  const r = segment(room);
  if (r === null) return null;
  const base = `/api/rooms/${r}/sessions`;
  if (session === null) return base;
  if (!validSession(session)) return null;
  const s = `${base}/${segment(session)}`;
  if (lap === null) return csv ? `${s}.csv` : `${s}/laps`;
  return `${s}/laps/${lap}${csv ? '.csv' : ''}`;
}

// A file name for a download: the room and the session, tamed to letters, digits, dots, dashes and underscores.
export function csvName(room, session, lap = null) {
  const tame = (s) => String(s).replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, 64);
  return `corvane-${tame(room)}-${tame(session)}${lap === null ? '' : `-lap${lap}`}.csv`;
}

// One lap as the API or a lap message gives it, checked: {lap, time, valid, reason, sectors}; null if it is not
// one.
export function lapEntry(raw) {
  if (raw === null || typeof raw !== 'object') return null;
  const { lap, valid, reason, sectors } = raw;
  if (!Number.isInteger(lap) || lap < 1 || typeof valid !== 'boolean') return null;
  const time = positive(raw.time);
  return {
    lap,
    time,
    valid: valid && time !== null,
    reason: typeof reason === 'string' ? reason.slice(0, 100) : null,
    sectors: Array.isArray(sectors) ? sectors.slice(0, MAX_SECTORS).map(positive) : [],
  };
}

// A lap still being driven: listed by the API, then finished by a lap message.
const unfinished = (e) => e.time === null && e.reason === 'unfinished';

export class SessionLaps {
  constructor(session) {
    this.session = session;
    this.byLap = new Map();
    // Bumped at each change, so a view redraws only what changed.
    this.version = 0;
    this.cache = null;
  }

  // The API's list of laps, {laps: [...]}: merged with what the page has, in whatever order the two arrived.
  load(body) {
    const laps = Array.isArray(body?.laps) ? body.laps : [];
    for (const raw of laps) this.put(lapEntry(raw));
    this.changed();
    return this;
  }

  // A lap message of this session, as parseMessage gives it.
  message(msg) {
    if (msg.session !== this.session) return false;
    this.put(lapEntry(msg));
    this.changed();
    return true;
  }

  put(entry) {
    if (entry === null) return;
    const had = this.byLap.get(entry.lap);
    // A list asked for before a lap was done can arrive after its message: the lap stays done.
    if (had && unfinished(entry) && !unfinished(had)) return;
    if (!had && this.byLap.size >= MAX_LAPS) return;
    this.byLap.set(entry.lap, entry);
  }

  changed() {
    this.version++;
    this.cache = null;
  }

  // Every lap, in order: {lap, time, valid, reason, sectors, delta, best, bestSectors}. delta is the time to the
  // best lap (null for an untimed lap or without a best); bestSectors marks each sector that is the session's
  // best. Only valid laps count for the best lap and the best sectors.
  get rows() {
    if (this.cache) return this.cache.rows;
    const entries = [...this.byLap.values()].sort((a, b) => a.lap - b.lap);
    let best = null;
    const bestSector = [];
    for (const e of entries) {
      if (!e.valid) continue;
      if (best === null || e.time < best.time) best = e;
      e.sectors.forEach((s, i) => {
        if (s !== null && !(bestSector[i] <= s)) bestSector[i] = s;
      });
    }
    const rows = entries.map((e) => ({
      ...e,
      delta: best === null || e.time === null ? null : e.time - best.time,
      best: e === best,
      bestSectors: e.sectors.map((s, i) => e.valid && s !== null && s === bestSector[i]),
    }));
    const sectors = Math.max(0, ...entries.map((e) => e.sectors.length));
    this.cache = { rows, best: best?.lap ?? null, sectors };
    return rows;
  }

  get best() {
    this.rows;
    return this.cache.best;
  }

  // How many sector columns the table needs.
  get sectors() {
    this.rows;
    return this.cache.sectors;
  }

  has(lap) {
    return this.byLap.has(lap);
  }

  // The last lap with a time: the previous lap while the next is driven.
  get lastTimed() {
    let last = null;
    for (const e of this.byLap.values()) if (e.time !== null && (last === null || e.lap > last)) last = e.lap;
    return last;
  }

  // The lap number a reference choice names: 'best', 'previous' (the lap before `open`, or before the lap being
  // driven when none is open) or a lap number. Null when there is no such lap.
  reference(choice, open = null) {
    if (choice === 'best') return this.best;
    if (choice === 'previous') {
      if (open === null) return this.lastTimed;
      return this.byLap.has(open - 1) ? open - 1 : null;
    }
    return Number.isInteger(choice) && this.byLap.has(choice) ? choice : null;
  }
}

// The room's sessions from the API, checked, newest first: [{id, start, end, live, laps}].
export function sessionList(body) {
  const list = Array.isArray(body?.sessions) ? body.sessions : [];
  const out = [];
  for (const s of list) {
    if (out.length >= MAX_SESSIONS) break;
    if (s === null || typeof s !== 'object' || !validSession(s.id)) continue;
    out.push({
      id: s.id,
      start: finite(s.start) ? s.start : null,
      end: finite(s.end) ? s.end : null,
      live: s.live === true,
      laps: Number.isInteger(s.laps) && s.laps >= 0 ? s.laps : null,
    });
  }
  return out.sort((a, b) => (b.start ?? -Infinity) - (a.start ?? -Infinity));
}

const two = (n) => String(n).padStart(2, '0');

// "14:02–14:12 · 12 laps", the date first when not the day of `now`; local time. Seconds since the epoch.
export function sessionLabel(s, now) {
  const at = (sec) => new Date(sec * 1000);
  const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}`;
  const parts = [];
  if (s.start !== null) {
    const d = at(s.start);
    const today = at(now);
    const sameDay =
      d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
    const day = sameDay ? '' : `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} `;
    const end = s.live ? 'now' : s.end === null ? '' : clock(at(s.end));
    parts.push(`${day}${clock(d)}–${end}`);
  } else {
    parts.push(s.id);
  }
  if (s.laps !== null) parts.push(`${s.laps} ${s.laps === 1 ? 'lap' : 'laps'}`);
  if (s.live) parts.push('live');
  return parts.join(' · ');
}
