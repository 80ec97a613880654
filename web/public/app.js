// The page: the room and the view from the address, the watch socket, the relay's recorded laps, and one redraw
// per animation frame. Switching rooms keeps what was loaded for the rooms left, so going back shows it at once.
import uPlot from '/static/vendor/uPlot.esm.js';
import {
  SENDER_TEXT,
  TelemetryWindow,
  closeReason,
  gearText,
  parseMessage,
  recallRoom,
  reconnectDelay,
  staleText,
  validRoom,
  watchUrl,
} from '/static/telemetry.js';
import { KeyStore, keyFromFragment, keyProblem, keyProblemText, watchProtocols } from '/static/access.js';
import { addressOf, viewFromAddress } from '/static/address.js';
import { LapBoard, deltaText, lapTimeText } from '/static/laps.js';
import { LapsView } from '/static/lapsview.js';
import { LiveLap, distanceGrid, gridPoints } from '/static/overlay.js';
import { DEFAULT_GRID_SAMPLES, RoomLaps } from '/static/roomlaps.js';
import { axisStyle, css } from '/static/theme.js';

const WINDOW_SECONDS = 30;
// Each room kept holds its 30 s of packets (about 300 KB); those watched longest ago are let go.
const ROOMS_KEPT = 8;
const $ = (id) => document.getElementById(id);
// Seconds on a clock that never steps back, close to wall-clock time for the time axis.
const now = () => (performance.timeOrigin + performance.now()) / 1000;

function showConnection(state, text) {
  $('conn').dataset.state = state;
  $('conn').querySelector('.text').textContent = text;
}

function showSender(state) {
  $('sender').dataset.state = state ?? 'unknown';
  $('sender').textContent = state ? SENDER_TEXT[state] : '';
}

const two = (n) => String(n).padStart(2, '0');
function clockText(seconds) {
  const d = new Date(seconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// Plot heights: fixed where the plots stack in one column and the page scrolls; side by side, the two rows share
// the height the window leaves below the readouts, legends included, so nothing is cut off at the bottom. Read
// from what is above the plots and around each one, never from the plots' own height, which this sets.
const ROW_GAP = 12;
const BOTTOM_PAD = 24;
function plotHeight(plot) {
  if (matchMedia('(max-width: 520px)').matches) return 170;
  if (matchMedia('(max-width: 900px)').matches) return 200;
  const figure = plot.root.closest('figure');
  const around = figure.offsetHeight ? figure.offsetHeight - plot.height : 70;
  const top = $('plots').getBoundingClientRect().top + scrollY;
  const row = (innerHeight - top - BOTTOM_PAD - ROW_GAP) / 2;
  return Math.round(Math.min(Math.max(row - around, 140), 300));
}

// One plot of the last 30 s; with a gear series, a stepped line on its own scale at the right.
function makePlot(el, series, yRange) {
  const axis = axisStyle();
  const gear = series.some((s) => s.scale === 'gear');
  const scales = {
    // Always the last 30 s up to the newest packet, so the plot scrolls as packets arrive.
    x: { time: true, range: (u, min, max) => [max - WINDOW_SECONDS, max] },
    y: { range: yRange },
  };
  const axes = [
    { ...axis, size: 40, space: 80, values: (u, splits) => splits.map(clockText) },
    { ...axis, size: 64 },
  ];
  if (gear) {
    scales.gear = { range: (u, min, max) => [-1, Math.max(6, max ?? 0)] };
    axes.push({
      ...axis,
      scale: 'gear',
      side: 1,
      size: 36,
      incrs: [1, 2],
      grid: { show: false },
      values: (u, splits) => splits.map(gearText),
    });
  }
  const plot = new uPlot(
    {
      width: el.clientWidth || 400,
      height: 200,
      legend: { live: false },
      cursor: { drag: { x: false, y: false } },
      scales,
      axes,
      // A null value breaks the line: that is how a gap in the packets shows.
      series: [{}, ...series.map((s) => ({ width: 2, points: { show: false }, spanGaps: false, ...s }))],
    },
    [[], ...series.map(() => [])],
    el,
  );
  // The browser test reads the plotted data from here.
  el.plot = plot;
  return plot;
}

function pad(min, max, floor) {
  if (min === null || max === null) return [floor ?? 0, 1];
  const lo = floor ?? min;
  const span = Math.max(max - lo, 1);
  return [lo, max + span * 0.08];
}

function setupPlots() {
  const plots = {
    speed: makePlot($('plot-speed'), [{ label: 'Speed', stroke: css('--speed') }], (u, min, max) =>
      pad(min, max, Math.min(0, min ?? 0)),
    ),
    pedals: makePlot(
      $('plot-pedals'),
      [
        { label: 'Throttle', stroke: css('--throttle') },
        { label: 'Brake', stroke: css('--brake') },
      ],
      () => [0, 105],
    ),
    steering: makePlot($('plot-steering'), [{ label: 'Steering', stroke: css('--steering') }], (u, min, max) => {
      const m = Math.max(Math.abs(min ?? 0), Math.abs(max ?? 0), 10) * 1.1;
      return [-m, m];
    }),
    rpm: makePlot(
      $('plot-rpm'),
      [
        { label: 'RPM', stroke: css('--rpm') },
        { label: 'Gear', stroke: css('--text'), scale: 'gear', width: 1.5, paths: uPlot.paths.stepped({ align: 1 }) },
      ],
      (u, min, max) => pad(min, max, 0),
    ),
  };
  const fit = () => {
    for (const plot of Object.values(plots)) {
      const width = plot.root.parentElement.clientWidth;
      const height = plotHeight(plot);
      if (width && (width !== plot.width || height !== plot.height)) plot.setSize({ width, height });
    }
  };
  // Widths follow each plot's box; heights follow the window and whatever sits above the plots.
  const observer = new ResizeObserver(fit);
  for (const plot of Object.values(plots)) observer.observe(plot.root.parentElement);
  observer.observe($('readouts'));
  addEventListener('resize', fit);
  return { ...plots, fit };
}

function formatNumber(v, digits = 0) {
  return v === null ? '–' : v.toFixed(digits);
}

function drawLap(xPct) {
  const car = $('lap-car');
  car.classList.toggle('gap', xPct === null);
  $('v-lap').textContent = xPct === null ? '–' : `${Math.floor(xPct * 100)}%`;
  if (xPct === null) return;
  const a = xPct * 2 * Math.PI - Math.PI / 2;
  car.setAttribute('cx', (60 + 48 * Math.cos(a)).toFixed(2));
  car.setAttribute('cy', (60 + 48 * Math.sin(a)).toFixed(2));
  $('lap-arc').style.strokeDasharray = `${(xPct * 1000).toFixed(1)} 1000`;
}

function showLapTime(id, lap) {
  const el = $(id);
  el.textContent = lapTimeText(lap?.time ?? null);
  el.classList.toggle('invalid', lap ? !lap.valid : false);
  el.title = lap?.reason ? `Not valid: ${lap.reason}` : '';
}

function drawLapTimes(laps, against, recorded) {
  $('lt-running').textContent = lapTimeText(laps.running, 1);
  const delta = laps.delta;
  const el = $('lt-delta');
  const text = deltaText(delta, 2);
  el.textContent = text;
  // Coloured by the sign shown, so a delta that rounds to 0.00 is neither green nor red.
  el.dataset.sign = text.startsWith('\u2212') ? 'ahead' : text.startsWith('+') ? 'behind' : 'none';
  // Read by the browser test: the delta at full precision.
  el.dataset.value = delta === null ? '' : String(delta);
  const label = `Delta to ${against}`;
  if ($('lt-delta-label').textContent !== label) $('lt-delta-label').textContent = label;
  $('lt-predicted').textContent = lapTimeText(laps.predicted);
  // The relay's record of the session, when the page has it, knows the laps driven before the page came.
  showLapTime('lt-last', recorded?.last ?? laps.last);
  showLapTime('lt-best', recorded?.best ?? laps.best);
}

// One room: its packets, its laps, its sender's state and its watch socket, which runs only while the room is on
// screen.
class RoomWatch {
  constructor(room, page) {
    this.room = room;
    this.page = page;
    this.win = new TelemetryWindow({ seconds: WINDOW_SECONDS });
    this.laps = new LapBoard();
    // The lap being driven by lap distance, for the laps view.
    this.live = new LiveLap(distanceGrid(DEFAULT_GRID_SAMPLES));
    this.roomLaps = new RoomLaps(room, { key: () => page.keys.get(room), changed: () => this.redraw() });
    // What the lap timer's delta is measured against, in words.
    this.against = 'best';
    // The last and the best lap of the session being driven, from the relay's record: {last, best} or null.
    this.recorded = null;
    this.sender = null;
    this.connection = ['connecting', 'Connecting…'];
    this.lastPacketText = null;
    this.failures = 0;
    this.retryAt = null;
    this.retryTimer = null;
    this.closedText = '';
    // 'needed' or 'wrong' when the relay closed the socket for the viewer key: no retry until another is given.
    this.keyProblem = null;
    this.ws = null;
  }

  get onScreen() {
    return this.page.current === this;
  }

  redraw() {
    if (this.onScreen) this.page.requestDraw();
  }

  setConnection(state, text) {
    this.connection = [state, text];
    if (this.onScreen) showConnection(state, text);
  }

  setSender(state) {
    this.sender = state;
    if (this.onScreen) showSender(state);
  }

  connect() {
    this.retryAt = null;
    this.retryTimer = null;
    if (this.keyProblem) {
      this.setConnection('closed', closeReason(this.keyProblem === 'needed' ? 4401 : 4403));
      return;
    }
    this.setConnection('connecting', this.failures ? 'Reconnecting…' : 'Connecting…');
    // The key travels as a subprotocol: a header, never part of an address that logs keep.
    const ws = new WebSocket(watchUrl(location, this.room), watchProtocols(this.page.keys.get(this.room)));
    this.ws = ws;
    let heard = false;
    ws.onopen = () => this.setConnection('connected', `Connected to the relay, room ${this.room}`);
    ws.onmessage = (ev) => {
      // Only a connection the relay actually served resets the delay: one refused right after opening
      // (too many viewers) keeps backing off.
      if (!heard) {
        heard = true;
        this.failures = 0;
      }
      this.onMessage(ev.data);
    };
    ws.onclose = (ev) => {
      this.ws = null;
      this.setSender(null);
      this.closedText = closeReason(ev.code);
      const problem = keyProblem(ev.code);
      if (problem) {
        // Trying again with the same key would be refused again: the page asks for one instead.
        this.keyProblem = problem;
        this.setConnection('closed', this.closedText);
        this.redraw();
        return;
      }
      const delay = reconnectDelay(this.failures++);
      this.retryAt = performance.now() + delay;
      this.showRetry();
      this.retryTimer = setTimeout(() => this.connect(), delay);
    };
  }

  // Off screen: the socket closes and no retry is left pending; the packets stay.
  disconnect() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.retryAt = null;
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      this.ws.close(1000);
      this.ws = null;
    }
    this.sender = null;
    this.failures = 0;
  }

  // Another viewer key was given: the socket and the relay's API are tried again with it.
  useKey() {
    this.keyProblem = null;
    this.roomLaps.reset();
    if (!this.onScreen) return;
    this.disconnect();
    this.connect();
  }

  onMessage(data) {
    const msg = parseMessage(data);
    if (msg.kind === 'state') {
      this.setSender(msg.sender);
    } else if (msg.kind === 'lap') {
      this.laps.relayLap(msg);
      this.roomLaps.message(msg);
      this.redraw();
    } else if (msg.kind === 'packet') {
      // After a reconnection the relay repeats the room's last packet, which is already on the plots.
      if (data === this.lastPacketText) return;
      this.lastPacketText = data;
      // Laps are timed on the plots' clock: the sender's own spacing, and never stepping back.
      const done = this.laps.packet(this.win.push(msg, now()), msg.xPct);
      if (done) this.live.reset();
      this.live.push(this.laps.running, msg.xPct, msg);
      this.redraw();
    }
  }

  // The reference lap for the lap timer's delta and the lap being driven: the relay's recording of the lap the
  // address names (`choice`: 'best', 'previous' or a lap number) once loaded, else the page's own best or previous.
  updateReference(choice) {
    const board = this.laps;
    const prefer = choice === 'previous' ? 'previous' : 'best';
    if (board.prefer !== prefer) board.setPreference(prefer);
    const rl = this.roomLaps;
    let entry = null;
    this.recorded = null;
    if (rl.enabled && rl.liveSession !== null) {
      const table = rl.table(rl.liveSession);
      const n = table.reference(choice);
      if (n !== null) entry = rl.lap(rl.liveSession, n);
      if (table.loaded) {
        const row = (lap) => (lap === null ? null : table.byLap.get(lap));
        this.recorded = { last: row(table.lastTimed), best: row(table.best) };
      }
    }
    const loaded = entry?.columns ? entry : null;
    const points = gridPoints(loaded?.samples || DEFAULT_GRID_SAMPLES);
    if (this.live.grid.length !== points) this.live.setGrid(distanceGrid(points - 1));
    const external = loaded ? loaded.onGrid(this.live.grid).reference : null;
    board.useReference(external);
    const active = board.activeReference;
    if (this.live.reference !== active) this.live.setReference(active);
    if (external) this.against = Number.isInteger(choice) ? `lap ${choice}` : choice;
    else this.against = prefer;
  }

  showRetry() {
    if (this.retryAt === null) return;
    const s = Math.max(1, Math.ceil((this.retryAt - performance.now()) / 1000));
    this.setConnection('closed', `${this.closedText} Trying again in ${s} s.`);
  }
}

// The browser's storage for viewer keys, if the page may use it.
function browserStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

class Page {
  constructor() {
    this.rooms = new Map();
    this.current = null;
    this.state = viewFromAddress({ pathname: '/', search: '' });
    this.plots = null;
    this.frameRequested = false;
    this.dash = $('dash');
    this.keys = new KeyStore(browserStorage());
    this.lapsView = new LapsView(this);
    // Once every quarter second is enough for texts that change once a second; it runs with no packets too.
    setInterval(() => this.tick(), 250);
  }

  // Moves to the view `state` names, the address following; `replace` keeps the browser's history as it is.
  go(state, replace = false) {
    const address = addressOf(state);
    if (address !== location.pathname + location.search) {
      history[replace ? 'replaceState' : 'pushState'](null, '', address);
    }
    this.show(viewFromAddress(new URL(address, location.href)));
  }

  // Shows the view `state` names: its room (watching it) and its view.
  show(state) {
    this.state = state;
    this.watch(state.room);
    if (!this.current) return;
    const live = state.view === 'live';
    $('live-view').hidden = !live;
    $('laps-view').hidden = live;
    for (const [id, view] of [
      ['tab-live', 'live'],
      ['tab-laps', 'laps'],
    ]) {
      const tab = $(id);
      tab.href = addressOf({ ...state, view });
      if (view === state.view) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    if (!live) this.current.roomLaps.enable();
    if (live && this.plots) this.plots.fit();
    this.draw();
  }

  // Shows `room` (null: none), opening its socket and closing the one of the room left.
  watch(room) {
    if (this.current?.room === room) return;
    this.current?.disconnect();
    $('room-input').value = room ?? '';
    if (room === null) {
      this.current = null;
      this.dash.hidden = true;
      $('views').hidden = true;
      document.title = 'Corvane live';
      showSender(null);
      $('rate').textContent = '';
      return;
    }
    const { entry, dropped } = recallRoom(this.rooms, room, (r) => new RoomWatch(r, this), ROOMS_KEPT);
    for (const gone of dropped) gone.disconnect();
    this.current = entry;
    document.title = `${room} · Corvane live`;
    this.dash.hidden = false;
    $('views').hidden = false;
    this.plots ??= setupPlots();
    showConnection(...entry.connection);
    showSender(entry.sender);
    entry.connect();
    this.draw();
    this.tick();
  }

  requestDraw() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.frameRequested = false;
    const room = this.current;
    if (!room) return;
    const state = this.state;
    room.updateReference(state.ref);
    this.showKeyProblem(room);
    const empty = room.win.count === 0;
    if ($('laptimer').hidden !== empty) {
      // Nothing yet: a sentence in place of dashes and plots of an empty 1970.
      $('laptimer').hidden = empty;
      $('readouts').hidden = empty;
      $('plots').hidden = empty;
      if (!empty) this.plots.fit();
    }
    $('empty').hidden = !empty || state.view !== 'live';
    const p = room.win.latest;
    if (state.view === 'live') this.drawLive(room);
    else this.lapsView.draw(room, room.roomLaps.plan(state), state);
    drawLap(p?.xPct ?? null);
    drawLapTimes(room.laps, room.against, room.recorded);
    this.showAge();
  }

  drawLive(room) {
    const c = room.win.columns();
    const { plots } = this;
    plots.speed.setData([c.x, c.speed]);
    plots.pedals.setData([c.x, c.throttle, c.brake]);
    plots.steering.setData([c.x, c.steering]);
    plots.rpm.setData([c.x, c.rpm, c.gear]);
    const p = room.win.latest;
    $('v-speed').textContent = formatNumber(p?.speed ?? null);
    $('v-gear').textContent = gearText(p?.gear ?? null);
    $('v-rpm').textContent = formatNumber(p?.rpm ?? null);
    $('v-throttle').value = p?.throttle ?? 0;
    $('v-brake').value = p?.brake ?? 0;
    // Read by the browser test and the benchmark to see the plots advance.
    this.dash.dataset.points = String(c.x.length);
    this.dash.dataset.until = c.x.length ? String(c.x[c.x.length - 1]) : '';
  }

  showKeyProblem(room) {
    const problem = room.keyProblem ?? room.roomLaps.problem;
    const box = $('key-needed');
    if (box.hidden === !problem && box.dataset.problem === (problem ?? '')) return;
    box.hidden = !problem;
    box.dataset.problem = problem ?? '';
    $('key-text').textContent = keyProblemText(problem, room.room);
  }

  // Values whose packet is older than a second are dimmed, with how old they are.
  showAge() {
    const last = this.current.win.lastArrival;
    const text = staleText(last === null ? null : now() - last);
    const age = $('age');
    if ((text === null) !== age.hidden) {
      age.hidden = text === null;
      this.dash.classList.toggle('stale', text !== null);
    }
    if (text !== null && age.textContent !== text) age.textContent = text;
  }

  tick() {
    const room = this.current;
    if (!room) return;
    const rate = room.win.rate(now());
    $('rate').dataset.rate = String(rate);
    $('rate').textContent = `${rate} packets/s`;
    room.showRetry();
    this.showAge();
  }
}

function setupRoomField(page) {
  const input = $('room-input');
  $('room-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    // The sender trims its room, so a stray space here would name a room no sender streams into.
    const wanted = input.value.trim();
    if (!validRoom(wanted)) {
      input.setCustomValidity('A room is 1 to 64 characters, not only spaces.');
      input.reportValidity();
      return;
    }
    // The address names the room and the view, so a link or a reload opens the same; no page load in between.
    // A session and a lap belong to the room left; the reference carries over unless it is one of its laps.
    const { view, ref } = page.state;
    if (wanted !== page.state.room) page.go({ room: wanted, view, ref: Number.isInteger(ref) ? 'best' : ref });
  });
  input.addEventListener('input', () => input.setCustomValidity(''));
}

function setupKeyField(page) {
  const input = $('key-input');
  $('key-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const room = page.current;
    if (!room) return;
    if (!page.keys.set(room.room, input.value.trim())) {
      input.setCustomValidity('A key is 1 to 256 letters, digits or signs, without spaces.');
      input.reportValidity();
      return;
    }
    input.value = '';
    room.useKey();
    page.draw();
  });
  input.addEventListener('input', () => input.setCustomValidity(''));
}

// Links inside the page move to their view without loading the page again.
function setupLinks(page) {
  document.addEventListener('click', (ev) => {
    const link = ev.target.closest('a[data-view-link]');
    if (!link || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
    ev.preventDefault();
    page.go(viewFromAddress(new URL(link.href)));
  });
}

function fromAddress(page) {
  // A watch link's key: kept for its room, then taken out of the address at once, so it is neither shown, nor
  // kept in the history, nor sent anywhere with the page's address.
  if (location.hash) {
    const { key, hash } = keyFromFragment(location.hash);
    const { room } = viewFromAddress(location);
    if (key !== null || hash !== location.hash) {
      history.replaceState(history.state, '', location.pathname + location.search + hash);
      if (key !== null && room !== null && page.keys.get(room) !== key) {
        page.keys.set(room, key);
        page.rooms.get(room)?.useKey();
      }
    }
  }
  const state = viewFromAddress(location);
  page.show(state);
  if (state.room === null) {
    const bad = location.pathname !== '/';
    showConnection('idle', bad ? 'That address names no valid room. Pick one to watch.' : 'Pick a room to watch.');
  }
}

const page = new Page();
setupRoomField(page);
setupKeyField(page);
setupLinks(page);
addEventListener('popstate', () => fromAddress(page));
addEventListener('hashchange', () => fromAddress(page));
// A page left for another may be kept, frozen, to come back to: its socket would hold a viewer's place on the
// relay and never answer it, so it closes on the way out and opens again on the way back.
addEventListener('pagehide', () => page.current?.disconnect());
addEventListener('pageshow', (ev) => {
  if (ev.persisted) page.current?.connect();
});
fromAddress(page);
