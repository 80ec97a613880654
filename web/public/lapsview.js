// The laps view: a lap drawn over a reference lap by lap distance (the lap being driven, live, or one opened for
// review), the time between them beneath, and the session's lap table with its downloads.
import uPlot from '/static/vendor/uPlot.esm.js';
import { addressOf } from '/static/address.js';
import { fetchBlob } from '/static/api.js';
import { deltaText, lapTimeText } from '/static/laps.js';
import { deltaOnGrid, overlayData } from '/static/overlay.js';
import { gridFor } from '/static/roomlaps.js';
import { apiPath, csvName, sessionLabel } from '/static/session.js';
import { gearText } from '/static/telemetry.js';
import { axisStyle, css } from '/static/theme.js';

const $ = (id) => document.getElementById(id);
const fixed = (digits) => (u, v) => (v === null || v === undefined ? '–' : v.toFixed(digits));
const symmetric = (floor) => (u, min, max) => {
  const m = Math.max(Math.abs(min ?? 0), Math.abs(max ?? 0), floor) * 1.1;
  return [-m, m];
};
const upTo = (u, min, max) => [Math.min(0, min ?? 0), Math.max(max ?? 1, 1) * 1.05];
// The delta's scale grows in steps, so a delta that keeps growing through the lap seldom needs the plot redrawn.
const DELTA_STEPS = [0.25, 0.5, 1, 2, 5, 10, 20, 60, 300];
const deltaRange = (u, min, max) => {
  const m = Math.max(Math.abs(min ?? 0), Math.abs(max ?? 0));
  const step = DELTA_STEPS.find((s) => s >= m) ?? m;
  return [-step, step];
};

// The plots, top to bottom: per plot its channels (a label and a colour each), the y range and the legend's
// values. Each channel is drawn twice: the reference lap's, wide and pale beneath, then the lap looked at.
const PLOTS = [
  { id: 'speed', channels: [['', '--speed']], range: upTo, value: fixed(0), height: [150, 120] },
  {
    id: 'pedals',
    channels: [
      ['throttle', '--throttle'],
      ['brake', '--brake'],
    ],
    range: () => [0, 105],
    value: fixed(0),
    height: [120, 100],
  },
  { id: 'steering', channels: [['', '--steering']], range: symmetric(10), value: fixed(0), height: [120, 100] },
  {
    id: 'gear',
    channels: [['', '--text']],
    range: (u, min, max) => [-1, Math.max(6, max ?? 0) + 0.5],
    value: (u, v) => (v === null || v === undefined ? '–' : gearText(v)),
    height: [90, 80],
    // Held values: on a grid this fine a straight line between two points is a step.
    gear: true,
  },
  { id: 'rpm', channels: [['', '--rpm']], range: upTo, value: fixed(0), height: [120, 100] },
  { id: 'delta', channels: [['delta', '--text']], range: deltaRange, value: fixed(3), height: [130, 110] },
];

// The delta's line: red above zero (behind the reference), green below (ahead).
function deltaStroke(alpha) {
  return (u) => {
    const bad = css('--bad') + alpha;
    const ok = css('--ok') + alpha;
    const { top, height } = u.bbox ?? {};
    const zero = u.valToPos(0, 'y', true);
    // Before the first layout there is nothing to place the line by.
    if (![top, height, zero].every(Number.isFinite) || height <= 0) return css('--muted') + alpha;
    const f = Math.min(Math.max((zero - top) / height, 0), 1);
    const g = u.ctx.createLinearGradient(0, top, 0, top + height);
    g.addColorStop(0, bad);
    g.addColorStop(f, bad);
    g.addColorStop(f, ok);
    g.addColorStop(1, ok);
    return g;
  };
}

// The lap being driven, drawn by the page on a canvas of its own over a plot: each frame adds the points the
// packets since the last one filled, so the plot under it (its grid and the reference lap) is drawn again only
// when its scales or its size change. `lines`: the plot's series drawn here, [{series, stroke(u), width}].
class LiveLayer {
  constructor(plot, lines) {
    this.plot = plot;
    this.lines = lines;
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'live-layer';
    plot.over.before(this.canvas);
    this.ctx = this.canvas.getContext('2d');
    this.drawn = -1;
    this.valid = false;
    this.on = false;
    this.data = null;
    this.end = -1;
    this.resize();
  }

  resize() {
    const under = this.plot.ctx.canvas;
    this.canvas.width = under.width;
    this.canvas.height = under.height;
    this.canvas.style.width = under.style.width;
    this.canvas.style.height = under.style.height;
    this.valid = false;
  }

  // The plot under it was drawn again, maybe on other scales: so is the whole lap over it.
  invalidate() {
    this.valid = false;
    if (this.on && this.data) this.paint(this.data, this.end);
  }

  setOn(on) {
    this.on = on;
    this.valid = false;
    this.data = null;
    if (!on) this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  // Whether a point not yet drawn, up to `end`, falls outside the plot's scales: then the plot needs its data
  // again for new scales.
  outOfRange(data, end) {
    const from = this.valid ? this.drawn + 1 : 0;
    for (const line of this.lines) {
      const { min, max } = this.plot.scales[line.scale ?? 'y'];
      const ys = data[line.series];
      for (let i = from; i <= end; i++) {
        const v = ys[i];
        if (v !== null && (v < min || v > max)) return true;
      }
    }
    return false;
  }

  paint(data, end) {
    this.data = data;
    this.end = end;
    if (!this.on) return;
    const { ctx, plot } = this;
    if (!this.valid) {
      ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
      this.drawn = -1;
      this.valid = true;
    }
    if (end <= this.drawn) return;
    const { left, top, width, height } = plot.bbox;
    const xs = data[0];
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    ctx.lineJoin = 'round';
    for (const line of this.lines) {
      const ys = data[line.series];
      const scale = line.scale ?? 'y';
      ctx.beginPath();
      let pen = false;
      // From the last point drawn, so the new stretch joins the old.
      for (let i = Math.max(this.drawn, 0); i <= end; i++) {
        const v = ys[i];
        if (v === null || v === undefined) {
          pen = false;
          continue;
        }
        const x = plot.valToPos(xs[i], 'x', true);
        const y = plot.valToPos(v, scale, true);
        if (pen) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        pen = true;
      }
      ctx.strokeStyle = line.stroke(plot);
      ctx.lineWidth = line.width * uPlot.pxRatio;
      ctx.stroke();
    }
    ctx.restore();
    this.drawn = end;
  }
}

function makePlot(def, syncKey) {
  const el = $('ov-' + def.id);
  const axis = axisStyle();
  const last = def.id === 'delta';
  const series = [
    {
      label: 'At',
      value: (u, v) => (v === null || v === undefined ? '–' : `${v.toFixed(1)} %`),
    },
  ];
  const line = { points: { show: false }, spanGaps: false, value: def.value };
  if (last) {
    series.push({ ...line, label: 'Delta', width: 2, stroke: deltaStroke('') });
  } else {
    for (const [name] of def.channels) series.push({ ...line, label: name, width: 5 });
    for (const [name] of def.channels) series.push({ ...line, label: name, width: 1.6 });
    def.channels.forEach(([, colour], i) => {
      series[1 + i].stroke = css(colour) + '59';
      series[1 + def.channels.length + i].stroke = css(colour);
    });
  }
  const plot = new uPlot(
    {
      width: el.clientWidth || 400,
      height: def.height[0],
      legend: { live: true },
      // Only the distance matters across the plots: no horizontal line at the cursor.
      cursor: { sync: { key: syncKey }, y: false, drag: { x: false, y: false }, points: { size: 6 } },
      scales: { x: { time: false, auto: false, range: [0, 100] }, y: { range: def.range } },
      hooks: {
        draw: [(u) => u.layer?.invalidate()],
        setSize: [(u) => u.layer?.resize()],
      },
      axes: [
        // Distance labels under the last plot only; the others keep the grid lines.
        last
          ? { ...axis, size: 36, values: (u, splits) => splits.map((v) => `${v} %`) }
          : { ...axis, size: 6, values: (u, splits) => splits.map(() => '') },
        {
          ...axis,
          size: 56,
          ...(def.gear ? { incrs: [1, 2], values: (u, splits) => splits.map(gearText) } : {}),
        },
      ],
      series,
    },
    [[], ...series.slice(1).map(() => [])],
    el,
  );
  // The lap looked at: the last series (the delta's only one). Drawn by the plot in review, by a layer of its own
  // over the plot while it is the lap being driven.
  const lapSeries = last ? [1] : def.channels.map((_, i) => 1 + def.channels.length + i);
  plot.lapSeries = lapSeries;
  for (const i of lapSeries) plot.series[i].drawnPaths = plot.series[i].paths;
  plot.layer = new LiveLayer(
    plot,
    lapSeries.map((i) => {
      const stroke = last ? deltaStroke('') : () => plot.series[i].stroke(plot, i);
      return { series: i, stroke, width: plot.series[i].width };
    }),
  );
  // A finger on a plot moves the cursor as a mouse does; vertical swipes still scroll the page.
  const touch = (ev) => {
    const t = ev.touches[0];
    if (!t) return;
    const r = plot.over.getBoundingClientRect();
    plot.setCursor({ left: t.clientX - r.left, top: t.clientY - r.top });
  };
  plot.over.addEventListener('touchstart', touch, { passive: true });
  plot.over.addEventListener('touchmove', touch, { passive: true });
  // The browser test and the benchmark read the plotted data from here.
  el.plot = plot;
  return plot;
}

function setLegendLabels(plot, labels) {
  const items = plot.root.querySelectorAll('.u-legend .u-series');
  labels.forEach((text, i) => {
    const label = items[i + 1]?.querySelector('.u-label');
    if (label && label.textContent !== text) label.textContent = text;
  });
}

export class LapsView {
  // `page` gives: go(state) to move to another view, key(room) for downloads.
  constructor(page) {
    this.page = page;
    this.plots = null;
    this.key = null;
    this.room = null;
    this.version = null;
    this.live = false;
    this.downloadError = null;
    this.tableKey = null;
    this.sessionsKey = null;
    this.refKey = null;
    $('session-pick').addEventListener('change', (ev) => {
      const id = ev.target.value;
      this.page.go(this.inSession(id === this.liveId ? null : id));
    });
    $('ref-pick').addEventListener('change', (ev) => {
      const v = ev.target.value;
      this.page.go({ ...this.page.state, ref: /^\d+$/.test(v) ? Number(v) : v });
    });
    $('lap-table').addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-act]');
      if (!button) return;
      const lap = Number(button.dataset.lap);
      const s = this.page.state;
      if (button.dataset.act === 'ref') this.page.go({ ...s, ref: lap });
      // A lap opened names its session, so a link to it opens the same lap once another session has begun.
      else this.page.go({ ...s, session: this.shownSession, lap });
    });
    $('laps-view').addEventListener('click', (ev) => {
      const link = ev.target.closest('a.csv');
      if (link) this.download(ev, link);
    });
  }

  // The view of session `id` (null: the one being driven), no lap open; a reference by number was a lap of the
  // session left, so the best lap takes its place.
  inSession(id) {
    const s = this.page.state;
    const same = (id ?? this.liveId) === this.shownSession;
    return { ...s, session: id, lap: null, ref: Number.isInteger(s.ref) && !same ? 'best' : s.ref };
  }

  setup() {
    if (this.plots) return;
    const sync = 'overlay';
    this.plots = Object.fromEntries(PLOTS.map((def) => [def.id, makePlot(def, sync)]));
    const observer = new ResizeObserver(() => this.fit());
    observer.observe($('overlay'));
    addEventListener('resize', () => this.fit());
    this.fit();
  }

  fit() {
    if (!this.plots) return;
    const phone = matchMedia('(max-width: 520px)').matches;
    for (const def of PLOTS) {
      const plot = this.plots[def.id];
      const width = plot.root.parentElement.clientWidth;
      const height = def.height[phone ? 1 : 0];
      if (width && (width !== plot.width || height !== plot.height)) plot.setSize({ width, height });
    }
  }

  // Draws what `plan` names for `room` (a RoomWatch), redrawing the plots only when their data changed.
  draw(room, plan, state) {
    this.setup();
    const rl = room.roomLaps;
    this.shownSession = plan.session;
    this.liveId = rl.liveSession;
    this.drawSessions(rl, plan);
    this.drawReferenceChoice(state);
    this.drawTable(room, plan);

    const refEntry = plan.refLap === null ? null : rl.lap(plan.session, plan.refLap);
    const openEntry = plan.reviewing && plan.open !== null ? rl.lap(plan.session, plan.open) : null;
    const has = (e) => (e?.columns ? 1 : 0);
    const key = plan.reviewing
      ? `review ${plan.session} ${plan.open} ${plan.refLap} ${has(openEntry)}${has(refEntry)}`
      : `live ${room.live.layout} ${plan.session} ${plan.refLap} ${has(refEntry)}`;
    // Another room's laps may have the same key: the plots start again for each room.
    const fresh = key !== this.key || room !== this.room;
    if (fresh) {
      this.key = key;
      this.room = room;
      let lap;
      let ref;
      let grid;
      let delta;
      if (plan.reviewing) {
        grid = gridFor(openEntry, refEntry);
        lap = openEntry?.onGrid(grid) ?? null;
        ref = refEntry?.onGrid(grid) ?? null;
        delta = lap && ref ? deltaOnGrid(lap, ref, grid.length) : null;
      } else {
        // The room keeps the lap being driven on its reference's grid.
        grid = room.live.grid;
        lap = room.live;
        ref = refEntry?.onGrid(grid) ?? null;
        delta = room.live.delta;
      }
      this.data = overlayData(grid, lap, ref, delta);
      this.labelSeries(plan, rl);
      this.live = !plan.reviewing;
      for (const def of PLOTS) {
        const plot = this.plots[def.id];
        for (const i of plot.lapSeries) plot.series[i].paths = this.live ? () => null : plot.series[i].drawnPaths;
        plot.layer.setOn(this.live);
        plot.setData(this.data[def.id]);
      }
    }
    const overlay = $('overlay');
    if (this.live && (fresh || room.live.version !== this.version)) {
      this.version = room.live.version;
      const end = room.live.end;
      for (const def of PLOTS) {
        const plot = this.plots[def.id];
        const data = this.data[def.id];
        if (plot.layer.outOfRange(data, end)) plot.setData(data);
        plot.layer.paint(data, end);
      }
      // Read by the benchmark: one more frame drawn.
      overlay.dataset.version = String(this.version);
    }
    // Read by the browser test and the benchmark: what is drawn.
    if (fresh) overlay.dataset.key = key;
    this.drawNote(plan, rl, refEntry, openEntry);
  }

  labelSeries(plan, rl) {
    const best = plan.table?.best ?? null;
    const refName =
      plan.refLap === null ? 'No reference' : `Lap ${plan.refLap}${plan.refLap === best ? ' (best)' : ''}`;
    const lapName = plan.reviewing ? (plan.open === null ? '' : `Lap ${plan.open}`) : 'This lap';
    for (const def of PLOTS) {
      if (def.id === 'delta') continue;
      const names = (who) => def.channels.map(([c]) => (c ? `${who} ${c}` : who));
      setLegendLabels(this.plots[def.id], [...names(refName), ...names(lapName)]);
    }
    let title = '';
    if (plan.session === null) title = '';
    else if (plan.reviewing && plan.open === null) title = `${refName}. Pick a lap in the table to review it.`;
    else if (plan.refLap === null) title = `${lapName}, with no lap to compare it with yet`;
    else title = `${lapName} over l${refName.slice(1)}`;
    $('overlay-title').textContent = title;
    const overlay = $('overlay');
    overlay.dataset.lap = plan.reviewing ? String(plan.open ?? '') : 'live';
    overlay.dataset.ref = plan.refLap === null ? '' : String(plan.refLap);
    $('back-live').hidden = !plan.reviewing || rl.liveSession === null;
    $('back-live').href = addressOf(this.inSession(null));
  }

  drawNote(plan, rl, refEntry, openEntry) {
    let note = '';
    if (this.downloadError) note = this.downloadError;
    else if (rl.sessionsError && !rl.sessions) note = `The room's sessions: ${rl.sessionsError.message}`;
    else if (plan.session === null && rl.sessions) note = 'No sessions recorded in this room yet.';
    else if (plan.session === null) note = 'Asking the relay for the sessions…';
    else if (plan.table?.error) note = `The laps of this session: ${plan.table.error.message}`;
    else if (openEntry?.error) note = `Lap ${plan.open}: ${openEntry.error.message}`;
    else if (refEntry?.error) note = `Lap ${plan.refLap}: ${refEntry.error.message}`;
    else if (openEntry && !openEntry.columns) note = `Loading lap ${plan.open}…`;
    else if (refEntry && !refEntry.columns) note = `Loading lap ${plan.refLap}…`;
    else if (plan.refLap === null && plan.table?.loaded) note = 'No lap to compare with yet.';
    const el = $('laps-note');
    if (el.textContent !== note) el.textContent = note;
    el.hidden = !note;
  }

  drawSessions(rl, plan) {
    const key = [rl, rl.sessions, rl.liveSession, plan.session, rl.sessions?.map((s) => s.laps).join()];
    if (this.sessionsKey && key.every((k, i) => k === this.sessionsKey[i])) return;
    this.sessionsKey = key;
    const select = $('session-pick');
    const now = Date.now() / 1000;
    const list = [...(rl.sessions ?? [])];
    // A session heard of before the list came.
    if (plan.session !== null && !list.some((s) => s.id === plan.session)) {
      list.unshift({ id: plan.session, start: null, end: null, live: plan.live, laps: null });
    }
    select.replaceChildren(
      ...list.map((s) => {
        const o = new Option(sessionLabel({ ...s, live: s.live || s.id === rl.liveSession }, now), s.id);
        o.selected = s.id === plan.session;
        return o;
      }),
    );
    select.disabled = list.length === 0;
    const csv = $('session-csv');
    const href = plan.session === null ? null : apiPath(rl.room, plan.session, null, { csv: true });
    csv.hidden = href === null;
    if (href !== null) {
      csv.href = href;
      csv.dataset.name = csvName(rl.room, plan.session);
    }
  }

  drawReferenceChoice(state) {
    if (this.refKey === state.ref) return;
    this.refKey = state.ref;
    const select = $('ref-pick');
    const options = [new Option('Best lap', 'best'), new Option('Previous lap', 'previous')];
    if (Number.isInteger(state.ref)) options.push(new Option(`Lap ${state.ref}`, String(state.ref)));
    select.replaceChildren(...options);
    select.value = String(state.ref);
  }

  drawTable(room, plan) {
    const table = plan.table;
    const el = $('lap-table');
    $('lap-list').hidden = !table;
    const key = [room, table, table?.version, plan.session];
    if (!this.tableKey || key.some((k, i) => k !== this.tableKey[i])) {
      this.tableKey = key;
      this.marks = null;
      const sectors = table?.sectors ?? 0;
      const head = ['Lap', 'Time', ...Array.from({ length: sectors }, (_, i) => `S${i + 1}`), 'Δ best', 'Valid', ''];
      const tr = document.createElement('tr');
      for (const h of head) {
        const th = document.createElement('th');
        th.scope = 'col';
        th.textContent = h;
        tr.append(th);
      }
      el.tHead.replaceChildren(tr);
      const rows = (table?.rows ?? []).map((r) => this.row(room, plan, r, sectors));
      el.tBodies[0].replaceChildren(...rows);
      el.dataset.laps = String(rows.length);
    }
    // The lap open and the reference: marks on the rows as they are.
    const marks = `${plan.reviewing ? plan.open : ''} ${plan.refLap}`;
    if (marks === this.marks) return;
    this.marks = marks;
    for (const tr of el.tBodies[0].rows) {
      const lap = Number(tr.dataset.lap);
      tr.classList.toggle('open', plan.reviewing && lap === plan.open);
      tr.classList.toggle('ref', lap === plan.refLap);
    }
  }

  row(room, plan, r, sectors) {
    const tr = document.createElement('tr');
    tr.dataset.lap = String(r.lap);
    tr.classList.toggle('best', r.best);
    tr.classList.toggle('invalid', !r.valid);
    const cell = (text, cls) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (cls) td.className = cls;
      tr.append(td);
      return td;
    };
    cell(String(r.lap), 'num');
    const time = cell(lapTimeText(r.time), 'num time');
    time.dataset.seconds = r.time === null ? '' : String(r.time);
    for (let i = 0; i < sectors; i++) {
      cell(lapTimeText(r.sectors[i] ?? null), r.bestSectors[i] ? 'num sector best-sector' : 'num sector');
    }
    cell(r.best ? 'best' : deltaText(r.delta, 3), 'num');
    cell(r.valid ? 'yes' : `no${r.reason ? `: ${r.reason}` : ''}`, 'validity');
    const actions = cell('', 'actions');
    const button = (act, text, title) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.act = act;
      b.dataset.lap = String(r.lap);
      b.textContent = text;
      b.title = title;
      actions.append(b);
    };
    button('open', 'Open', `Draw lap ${r.lap} over the reference`);
    button('ref', 'Ref', `Make lap ${r.lap} the reference`);
    const href = apiPath(room.room, plan.session, r.lap, { csv: true });
    if (href !== null) {
      const a = document.createElement('a');
      a.className = 'csv';
      a.href = href;
      a.textContent = 'CSV';
      a.dataset.name = csvName(room.room, plan.session, r.lap);
      a.title = `Download lap ${r.lap}'s samples`;
      actions.append(a);
    }
    return tr;
  }

  // A download with the room's viewer key, which a plain link cannot send.
  async download(ev, link) {
    ev.preventDefault();
    const room = this.page.current;
    if (!room) return;
    try {
      const blob = await fetchBlob(link.getAttribute('href'), this.page.keys.get(room.room));
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = link.dataset.name || 'corvane.csv';
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      this.downloadError = null;
    } catch (e) {
      if (e.key) room.roomLaps.problem = e.key;
      this.downloadError = `The download: ${e.message}`;
    }
    this.page.requestDraw();
  }
}
