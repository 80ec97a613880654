// What the page knows of a room's recorded sessions: the list of them, each session's laps (from the relay's API,
// grown by its lap messages) and the samples of the laps drawn, each asked for once and kept within bounds; and
// which laps a view draws. No DOM here: the fetch function is given.
import { fetchJson } from './api.js';
import { distanceGrid, lapOnGrid } from './overlay.js';
import { SessionLaps, apiPath, sessionList } from './session.js';

// Laps whose samples a room keeps (a 2-minute lap is about 0.5 MB), and sessions whose lap lists it keeps.
export const LAPS_KEPT = 12;
export const SESSIONS_KEPT = 8;
// A lap's samples as the page takes them: no more than a long lap at 60 Hz has.
const MAX_SAMPLES = 200000;
// The grid a lap being driven is drawn on before its reference is known: a 2-minute lap at 60 Hz.
export const DEFAULT_GRID_SAMPLES = 7200;
// A lap's samples reach the relay's store a moment after its lap message: the page waits that long before asking,
// and asks again a few times, further apart each time, when the relay has not got them or cannot answer.
const SETTLE_MS = 1000;
const RETRIES = 4;
const RETRY_MS = 1000;
const HEARD_KEPT = 16;

// A lap's columns from the API, {t, x_pct, Speed, ...}, checked: arrays of one length within bounds. Null if not.
export function lapColumns(body) {
  if (body === null || typeof body !== 'object') return null;
  const names = Array.isArray(body.columns) ? body.columns.filter((c) => typeof c === 'string') : [];
  if (!names.includes('t') || !names.includes('x_pct')) return null;
  const n = Array.isArray(body.t) ? body.t.length : -1;
  if (n < 0 || n > MAX_SAMPLES) return null;
  const out = {};
  for (const name of names) {
    if (!Array.isArray(body[name]) || body[name].length !== n) return null;
    out[name] = body[name];
  }
  return out;
}

const keep = (map, key, value, limit) => {
  map.delete(key);
  map.set(key, value);
  for (const k of map.keys()) {
    if (map.size <= limit) break;
    map.delete(k);
  }
  return value;
};

export class RoomLaps {
  // `key()` gives the room's viewer key; `changed()` is called whenever an answer arrived. `settle` and `retry`
  // (milliseconds) are for tests.
  constructor(
    room,
    { key = () => null, fetch = globalThis.fetch, changed = () => {}, settle = SETTLE_MS, retry = RETRY_MS } = {},
  ) {
    this.room = room;
    this.settle = settle;
    this.retry = retry;
    // When each recent lap message came, by session and lap.
    this.heard = new Map();
    this.key = key;
    this.fetchFn = fetch;
    this.changed = changed;
    // Asked of the relay only once it is known to record sessions (it sent a lap) or a view asks for them.
    this.enabled = false;
    this.sessions = null;
    this.sessionsError = null;
    this.sessionsLoading = false;
    this.liveSession = null;
    this.tables = new Map();
    this.laps = new Map();
    // 'needed' or 'wrong': the relay wants another viewer key.
    this.problem = null;
    // Answers to requests made before a reset (another key) are dropped.
    this.generation = 0;
  }

  enable() {
    if (this.enabled) return;
    this.enabled = true;
    this.loadSessions();
    for (const id of this.tables.keys()) this.loadTable(id);
  }

  // After a new key: everything asked again.
  reset() {
    this.generation++;
    this.problem = null;
    this.sessions = null;
    this.sessionsError = null;
    this.sessionsLoading = false;
    for (const table of this.tables.values()) {
      table.error = null;
      table.loading = false;
      table.loaded = false;
    }
    this.laps.clear();
    if (this.enabled) {
      this.loadSessions();
      for (const id of this.tables.keys()) this.loadTable(id);
    }
  }

  async get(path) {
    const generation = this.generation;
    try {
      const body = await fetchJson(path, this.key(), this.fetchFn);
      return generation === this.generation ? { body } : null;
    } catch (error) {
      if (generation !== this.generation) return null;
      if (error.key) this.problem = error.key;
      return { error };
    }
  }

  async loadSessions() {
    const path = apiPath(this.room);
    if (this.sessionsLoading || path === null) return;
    this.sessionsLoading = true;
    const got = await this.get(path);
    if (!got) return;
    this.sessionsLoading = false;
    if (got.error) {
      this.sessionsError = got.error;
    } else {
      this.sessionsError = null;
      this.sessions = sessionList(got.body);
      const live = this.sessions.find((s) => s.live);
      if (this.liveSession === null && live) this.liveSession = live.id;
    }
    this.changed();
  }

  // The laps of session `id`, asked of the relay the first time.
  table(id) {
    let table = this.tables.get(id);
    if (!table) {
      table = Object.assign(new SessionLaps(id), { error: null, loading: false, loaded: false });
      keep(this.tables, id, table, SESSIONS_KEPT);
      if (this.enabled) this.loadTable(id);
    }
    return table;
  }

  async loadTable(id) {
    const table = this.tables.get(id);
    const path = apiPath(this.room, id);
    if (!table || table.loading || path === null) return;
    table.loading = true;
    const got = await this.get(path);
    if (!got) return;
    table.loading = false;
    if (got.error) {
      table.error = got.error;
    } else {
      table.error = null;
      table.loaded = true;
      table.load(got.body);
    }
    this.changed();
  }

  // A lap message from the watch socket: the relay records sessions, this one is being driven.
  message(msg) {
    const known = this.enabled;
    this.enabled = true;
    keep(this.heard, `${msg.session}\n${msg.lap}`, Date.now(), HEARD_KEPT);
    if (this.liveSession !== msg.session) this.liveSession = msg.session;
    const listed = this.sessions?.find((s) => s.id === msg.session);
    if (listed) listed.laps = Math.max(listed.laps ?? 0, msg.lap);
    // A new session, or the first lap heard: the list and the session's earlier laps are asked for.
    if (!known || (this.sessions !== null && !listed)) this.loadSessions();
    const table = this.table(msg.session);
    table.message(msg);
    if (!known && !table.loaded) this.loadTable(msg.session);
  }

  // Lap `n` of session `id`: {columns, time, error, onGrid(grid)} once asked; columns null while it loads.
  lap(id, n) {
    const k = `${id}\n${n}`;
    const had = this.laps.get(k);
    if (had) return keep(this.laps, k, had, LAPS_KEPT);
    const entry = { columns: null, error: null, samples: 0, grids: new Map() };
    // The lap's time, from its table, pins the end of the lap at the line.
    entry.time = () => this.tables.get(id)?.byLap.get(n)?.time ?? null;
    entry.onGrid = (grid) => {
      if (!entry.columns) return null;
      // Grids of one length are the same grid.
      const cached = entry.grids.get(grid.length);
      if (cached) return cached;
      const lap = lapOnGrid(entry.columns, entry.time(), grid);
      entry.grids.clear();
      entry.grids.set(grid.length, lap);
      return lap;
    };
    keep(this.laps, k, entry, LAPS_KEPT);
    this.loadLap(k, entry, id, n, 0);
    return entry;
  }

  async loadLap(k, entry, id, n, tries) {
    const path = apiPath(this.room, id, n);
    if (path === null) {
      entry.error = new Error('This session cannot be asked for.');
      return;
    }
    const wait = (this.heard.get(k) ?? -Infinity) + this.settle - Date.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    // Let go while it waited: no one wants it any more.
    if (this.laps.get(k) !== entry) return;
    const got = await this.get(path);
    if (!got || this.laps.get(k) !== entry) return;
    if (got.error) {
      if ([0, 404, 503].includes(got.error.status) && tries < RETRIES) {
        setTimeout(() => this.loadLap(k, entry, id, n, tries + 1), this.retry * 2 ** tries);
        return;
      }
      entry.error = got.error;
    } else {
      entry.columns = lapColumns(got.body);
      entry.samples = entry.columns?.t.length ?? 0;
      if (!entry.columns) entry.error = new Error('The relay sent a lap the page cannot read.');
    }
    this.changed();
  }

  // What a view draws, from its address's {session, lap, ref}: the session (the one being driven unless another is
  // named), whether it is being driven and drawn live, the lap open for review and the reference lap's number.
  plan({ session = null, lap = null, ref = 'best' } = {}) {
    const id = session ?? this.liveSession ?? this.sessions?.[0]?.id ?? null;
    if (id === null) return { session: null, live: false, table: null, open: null, reviewing: false, refLap: null };
    const listed = this.sessions?.find((s) => s.id === id);
    const live = id === this.liveSession || (listed?.live ?? false);
    const table = this.table(id);
    const reviewing = lap !== null || !live;
    return { session: id, live, table, open: lap, reviewing, refLap: table.reference(ref, reviewing ? lap : null) };
  }
}

// The grid two laps are drawn on: fine enough for the one with more samples.
export function gridFor(...laps) {
  const samples = Math.max(0, ...laps.map((l) => l?.samples ?? 0));
  return distanceGrid(samples || DEFAULT_GRID_SAMPLES);
}
