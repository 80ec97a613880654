// The page: the room from the address, the watch socket, and one redraw per animation frame.
import uPlot from '/static/vendor/uPlot.esm.js';
import {
  SENDER_TEXT,
  TelemetryWindow,
  closeReason,
  gearText,
  parseMessage,
  reconnectDelay,
  roomFromPath,
  roomPath,
  validRoom,
  watchUrl,
} from '/static/telemetry.js';

const WINDOW_SECONDS = 30;
const $ = (id) => document.getElementById(id);
const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
// Seconds on a clock that never steps back, close to wall-clock time for the time axis.
const now = () => (performance.timeOrigin + performance.now()) / 1000;
// A fixed height: reading it back from the element would grow with the plot's own legend.
const plotHeight = () => (matchMedia('(max-width: 520px)').matches ? 170 : 220);

function setConnection(state, text) {
  $('conn').dataset.state = state;
  $('conn').querySelector('.text').textContent = text;
}

function setSender(state) {
  $('sender').dataset.state = state ?? 'unknown';
  $('sender').textContent = state ? SENDER_TEXT[state] : '';
}

function setupRoomField(room) {
  const input = $('room-input');
  if (room !== null) input.value = room;
  $('room-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    // The sender trims its room, so a stray space here would name a room no sender streams into.
    const wanted = input.value.trim();
    if (!validRoom(wanted)) {
      input.setCustomValidity('A room is 1 to 64 characters, not only spaces.');
      input.reportValidity();
      return;
    }
    location.assign(roomPath(wanted));
  });
  input.addEventListener('input', () => input.setCustomValidity(''));
}

const two = (n) => String(n).padStart(2, '0');
function clockText(seconds) {
  const d = new Date(seconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function axisStyle() {
  const grid = { stroke: css('--line'), width: 1 };
  return { stroke: css('--muted'), grid, ticks: grid, font: '13px system-ui, sans-serif' };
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
  return new uPlot(
    {
      width: el.clientWidth || 400,
      height: plotHeight(),
      legend: { live: false },
      cursor: { drag: { x: false, y: false } },
      scales,
      axes,
      series: [{}, ...series.map((s) => ({ width: 2, points: { show: false }, ...s }))],
    },
    [[], ...series.map(() => [])],
    el,
  );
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
  for (const [name, plot] of Object.entries(plots)) {
    const el = $(`plot-${name}`);
    new ResizeObserver(() => plot.setSize({ width: el.clientWidth, height: plotHeight() })).observe(el);
  }
  return plots;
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

function watch(room) {
  const win = new TelemetryWindow({ seconds: WINDOW_SECONDS });
  const plots = setupPlots();
  const dash = $('dash');
  let frameRequested = false;
  let lastPacketText = null;
  let failures = 0;
  let retryAt = null;
  let closedText = '';

  function draw() {
    frameRequested = false;
    const c = win.columns();
    plots.speed.setData([c.x, c.speed]);
    plots.pedals.setData([c.x, c.throttle, c.brake]);
    plots.steering.setData([c.x, c.steering]);
    plots.rpm.setData([c.x, c.rpm, c.gear]);
    const p = win.latest;
    if (p) {
      $('v-speed').textContent = formatNumber(p.speed);
      $('v-gear').textContent = gearText(p.gear);
      $('v-rpm').textContent = formatNumber(p.rpm);
      $('v-throttle').value = p.throttle ?? 0;
      $('v-brake').value = p.brake ?? 0;
      drawLap(p.xPct);
    }
    // Read by the browser test to see the plots advance.
    dash.dataset.points = String(c.x.length);
    dash.dataset.until = c.x.length ? String(c.x[c.x.length - 1]) : '';
  }

  function onMessage(data) {
    const msg = parseMessage(data);
    if (msg.kind === 'state') {
      setSender(msg.sender);
    } else if (msg.kind === 'packet') {
      // After a reconnection the relay repeats the room's last packet, which is already on the plots.
      if (data === lastPacketText) return;
      lastPacketText = data;
      win.push(msg, now());
      if (!frameRequested) {
        frameRequested = true;
        requestAnimationFrame(draw);
      }
    }
  }

  function connect() {
    retryAt = null;
    setConnection('connecting', failures ? 'Reconnecting…' : 'Connecting…');
    const ws = new WebSocket(watchUrl(location, room));
    let heard = false;
    ws.onopen = () => setConnection('connected', `Connected to the relay, room ${room}`);
    ws.onmessage = (ev) => {
      // Only a connection the relay actually served resets the delay: one refused right after opening
      // (too many viewers) keeps backing off.
      if (!heard) {
        heard = true;
        failures = 0;
      }
      onMessage(ev.data);
    };
    ws.onclose = (ev) => {
      setSender(null);
      closedText = closeReason(ev.code);
      const delay = reconnectDelay(failures++);
      retryAt = performance.now() + delay;
      showRetry();
      setTimeout(connect, delay);
    };
  }

  function showRetry() {
    if (retryAt === null) return;
    const s = Math.max(1, Math.ceil((retryAt - performance.now()) / 1000));
    setConnection('closed', `${closedText} Trying again in ${s} s.`);
  }

  // Once a second is enough for text that changes once a second; it also keeps running with no packets.
  setInterval(() => {
    const rate = win.rate(now());
    $('rate').dataset.rate = String(rate);
    $('rate').textContent = `${rate} packets/s`;
    showRetry();
  }, 250);

  dash.hidden = false;
  document.title = `${room} · Corvane live`;
  connect();
}

const room = roomFromPath(location.pathname);
setupRoomField(room);
if (room !== null) {
  watch(room);
} else if (location.pathname !== '/') {
  setConnection('idle', 'That address names no valid room. Pick one to watch.');
}
