// Reading the stream and keeping the last stretch of it. No DOM here: node's test runner loads this module.

// The sender writes non-finite numbers as bare NaN, Infinity and -Infinity, which JSON.parse rejects. They
// become null (a gap), but only outside strings: a room or a value text may contain those words.
export function toStrictJson(text) {
  if (!text.includes('NaN') && !text.includes('Infinity')) return text;
  let out = '';
  let copied = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      for (i++; i < text.length; i++) {
        if (text[i] === '\\') i++;
        else if (text[i] === '"') break;
      }
      i++;
      continue;
    }
    let word = 0;
    if (c === 'N' && text.startsWith('NaN', i)) word = 3;
    else if (c === 'I' && text.startsWith('Infinity', i)) word = 8;
    else if (c === '-' && text.startsWith('-Infinity', i)) word = 9;
    if (word) {
      out += text.slice(copied, i) + 'null';
      i += word;
      copied = i;
    } else {
      i++;
    }
  }
  return out + text.slice(copied);
}

const SENDER_STATES = new Set(['connected', 'none', 'gone', 'link-down']);
const RAD_TO_DEG = 180 / Math.PI;

function finite(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function scaled(v, factor) {
  const n = finite(v);
  return n === null ? null : n * factor;
}

// A lap the relay timed: {kind: 'lap', session, lap, time, valid, reason, sectors}, time and each sector in
// seconds or null. Anything malformed is 'other'.
function lapMessage(msg) {
  const { session, lap, time, valid, reason, sectors } = msg;
  if (typeof session !== 'string' || !session || session.length > 128) return { kind: 'other' };
  if (!Number.isInteger(lap) || lap < 1 || typeof valid !== 'boolean') return { kind: 'other' };
  const t = finite(time);
  return {
    kind: 'lap',
    session,
    lap,
    time: t !== null && t > 0 ? t : null,
    valid: valid && t !== null && t > 0,
    reason: typeof reason === 'string' ? reason.slice(0, 100) : null,
    sectors: Array.isArray(sectors) ? sectors.slice(0, 8).map(finite) : [],
  };
}

// One message from the watch socket, classified:
//   {kind: 'state', sender}           a relay message about the room's sender
//   {kind: 'lap', session, lap, ...}  a lap the relay timed (see lapMessage)
//   {kind: 'packet', t, xPct, ...}    a sender packet; every field a finite number or null
//   {kind: 'other'}                   anything else (ignored by the page, counted)
// Throttle and brake come out in percent, the steering wheel angle in degrees.
export function parseMessage(data) {
  if (typeof data !== 'string') return { kind: 'other' };
  let msg;
  try {
    msg = JSON.parse(toStrictJson(data));
  } catch {
    return { kind: 'other' };
  }
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return { kind: 'other' };
  // Relay messages lead with the "relay" key; a sender's packet never does.
  if (/^\{\s*"relay"\s*:/.test(data)) {
    if (msg.relay === 'state' && SENDER_STATES.has(msg.sender)) return { kind: 'state', sender: msg.sender };
    if (msg.relay === 'lap') return lapMessage(msg);
    return { kind: 'other' };
  }
  const vals = msg.vals !== null && typeof msg.vals === 'object' && !Array.isArray(msg.vals) ? msg.vals : {};
  const xPct = finite(msg.x_pct);
  const gear = finite(vals.Gear);
  return {
    kind: 'packet',
    t: finite(msg.t),
    xPct: xPct !== null && xPct >= 0 && xPct <= 1 ? xPct : null,
    speed: finite(vals.Speed),
    throttle: scaled(vals.Throttle, 100),
    brake: scaled(vals.Brake, 100),
    gear: gear !== null && Number.isInteger(gear) ? gear : null,
    steering: scaled(vals.SteeringWheelAngle, RAD_TO_DEG),
    rpm: finite(vals.RPM),
  };
}

export const FIELDS = ['speed', 'throttle', 'brake', 'steering', 'rpm', 'gear', 'xPct'];

// The last `seconds` of packets in fixed-size rings, so memory stays bounded whatever the sender's rate.
// Times are on the page's clock (seconds): a packet's own t keeps the spacing exact despite network jitter,
// and it is re-anchored to the arrival time when t is missing, runs backwards (a new sender starts at 0) or
// drifts more than `maxSkew` from it.
export class TelemetryWindow {
  constructor({ seconds = 30, capacity = 4096, maxSkew = 1 } = {}) {
    this.seconds = seconds;
    this.capacity = capacity;
    this.maxSkew = maxSkew;
    this.x = new Float64Array(capacity);
    this.arrival = new Float64Array(capacity);
    this.cols = Object.fromEntries(FIELDS.map((f) => [f, new Float64Array(capacity)]));
    this.start = 0;
    this.count = 0;
    this.offset = null;
    this.latest = null;
    this.out = null;
  }

  clear() {
    this.start = 0;
    this.count = 0;
    this.offset = null;
    this.latest = null;
  }

  get lastX() {
    return this.count ? this.x[(this.start + this.count - 1) % this.capacity] : -Infinity;
  }

  push(packet, arrival) {
    const last = this.lastX;
    let x = packet.t === null || this.offset === null ? null : packet.t + this.offset;
    if (x === null || x <= last || Math.abs(x - arrival) > this.maxSkew) {
      x = Math.max(arrival, last + 1e-3);
      this.offset = packet.t === null ? null : x - packet.t;
    }
    if (this.count === this.capacity) {
      this.start = (this.start + 1) % this.capacity;
      this.count--;
    }
    const at = (this.start + this.count) % this.capacity;
    this.x[at] = x;
    this.arrival[at] = arrival;
    for (const f of FIELDS) this.cols[f][at] = packet[f] === null ? NaN : packet[f];
    this.count++;
    this.latest = packet;
    // Older than the window: gone, so the plots and the memory cover the same stretch.
    while (this.count && this.x[this.start] < x - this.seconds) {
      this.start = (this.start + 1) % this.capacity;
      this.count--;
    }
    return x;
  }

  // Packets that arrived in the second up to `now`.
  rate(now) {
    let n = 0;
    for (let k = this.count - 1; k >= 0; k--) {
      const a = this.arrival[(this.start + k) % this.capacity];
      if (a <= now - 1) break;
      if (a <= now) n++;
    }
    return n;
  }

  // Arrival time of the newest packet on the page's clock, null before the first.
  get lastArrival() {
    return this.count ? this.arrival[(this.start + this.count - 1) % this.capacity] : null;
  }

  // Columns for the plots, oldest first, null for a missing value, and a row of nulls wherever packets are
  // more than GAP_SECONDS apart, so the plots break the line there rather than join the two sides of an
  // outage. The arrays are reused from call to call, so a redraw each frame makes no garbage.
  columns() {
    const names = ['x', ...FIELDS];
    if (!this.out) this.out = Object.fromEntries(names.map((f) => [f, []]));
    const out = this.out;
    const src = FIELDS.map((f) => this.cols[f]);
    const dst = FIELDS.map((f) => out[f]);
    let n = 0;
    let prev = 0;
    for (let k = 0; k < this.count; k++) {
      const at = (this.start + k) % this.capacity;
      const x = this.x[at];
      if (k > 0 && isGap(prev, x)) {
        out.x[n] = (prev + x) / 2;
        for (const d of dst) d[n] = null;
        n++;
      }
      out.x[n] = x;
      for (let i = 0; i < src.length; i++) {
        const v = src[i][at];
        dst[i][n] = Number.isNaN(v) ? null : v;
      }
      n++;
      prev = x;
    }
    for (const f of names) out[f].length = n;
    return out;
  }
}

// Packets further apart than this leave a gap in the plots and in lap timing.
export const GAP_SECONDS = 0.25;

export function isGap(before, after) {
  return after - before > GAP_SECONDS;
}

// Values older than this are shown dimmed, with how old they are.
export const STALE_SECONDS = 1;

// What the page says about values whose packet arrived `age` seconds ago: null while they are fresh.
export function staleText(age) {
  if (age === null || !(age > STALE_SECONDS)) return null;
  if (age < 120) return `Last packet ${Math.floor(age)} s ago`;
  if (age < 7200) return `Last packet ${Math.floor(age / 60)} min ago`;
  return `Last packet ${Math.floor(age / 3600)} h ago`;
}

// Wait before the next attempt to reach the relay: 1, 2, 4, 8, then 10 s.
export function reconnectDelay(failures) {
  return Math.min(1000 * 2 ** Math.max(0, failures), 10000);
}

// What the connection line says after the socket closed with `code`.
export function closeReason(code) {
  switch (code) {
    case 1000:
      return 'The relay closed the connection.';
    case 1001:
      return 'The relay is shutting down.';
    case 1008:
      return 'This page fell too far behind the stream.';
    case 1013:
      return 'The relay has too many viewers right now.';
    case 4401:
      return 'This room needs a viewer key.';
    case 4403:
      return 'The viewer key for this room is wrong.';
    default:
      return 'The relay cannot be reached.';
  }
}

export const SENDER_TEXT = {
  connected: 'Sender streaming',
  none: 'No sender in this room yet',
  gone: 'The sender left',
  'link-down': "The sender's relay is out of reach",
};

// The room named by a page path, /room/R with R percent-encoded; null when the path names none or a bad one.
export function roomFromPath(path) {
  const m = /^\/room\/([^/]+)\/?$/.exec(path);
  if (!m) return null;
  let room;
  try {
    room = decodeURIComponent(m[1]);
  } catch {
    return null;
  }
  return validRoom(room) ? room : null;
}

// 1 to 64 characters, not all white space, no control characters: what the relay accepts.
export function validRoom(room) {
  const n = [...room].length;
  return n >= 1 && n <= 64 && room.trim() !== '' && !/[\u0000-\u001f\u007f-\u009f]/.test(room);
}

export function roomPath(room) {
  return '/room/' + encodeURIComponent(room);
}

// The rooms the page keeps what it loaded for, at most `limit`, the one watched most recently last. Returns
// the entry for `room` (made by `make` when new) and the entries pushed out, for the caller to let go.
export function recallRoom(rooms, room, make, limit) {
  const entry = rooms.has(room) ? rooms.get(room) : make(room);
  rooms.delete(room);
  rooms.set(room, entry);
  const dropped = [];
  for (const [r, e] of rooms) {
    if (rooms.size <= limit) break;
    rooms.delete(r);
    dropped.push(e);
  }
  return { entry, dropped };
}

export function watchUrl(location, room) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/watch?room=${encodeURIComponent(room)}`;
}

export function gearText(gear) {
  if (gear === null) return '–';
  if (gear < 0) return 'R';
  if (gear === 0) return 'N';
  return String(gear);
}
