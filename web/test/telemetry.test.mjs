import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  TelemetryWindow,
  closeReason,
  parseMessage,
  recallRoom,
  reconnectDelay,
  roomFromPath,
  roomPath,
  staleText,
  toStrictJson,
  watchUrl,
} from '../public/telemetry.js';

const SAMPLE =
  '{"ver": 1, "t": 0.016, "x_pct": 0.25, "vals": {"Speed": 22.369362920544, "Throttle": 1.0, ' +
  '"Brake": 0.0, "Gear": 3, "SteeringWheelAngle": -0.5, "RPM": 7250.5}}';

function packetWith(vals, extra = '') {
  return `{"ver": 1, "t": 1.5, "x_pct": 0.5${extra}, "vals": {${vals}}}`;
}

test('non-finite words become null outside strings only', () => {
  const cases = [
    ['{"a": NaN, "b": Infinity, "c": -Infinity}', '{"a": null, "b": null, "c": null}'],
    ['[NaN,-Infinity,Infinity]', '[null,null,null]'],
    ['{"NaN": "Infinity -Infinity"}', '{"NaN": "Infinity -Infinity"}'],
    ['{"q\\"NaN": NaN}', '{"q\\"NaN": null}'],
    ['{"a\\\\": NaN, "b": "x\\\\"}', '{"a\\\\": null, "b": "x\\\\"}'],
    ['{"a": 1.5e-05}', '{"a": 1.5e-05}'],
    // An unterminated string swallows the rest, so nothing after it turns valid.
    ['{"a": "NaN', '{"a": "NaN'],
  ];
  for (const [input, expected] of cases) assert.equal(toStrictJson(input), expected, input);
});

test('a sender packet in its text form', () => {
  assert.deepEqual(parseMessage(SAMPLE), {
    kind: 'packet',
    t: 0.016,
    xPct: 0.25,
    speed: 22.369362920544,
    throttle: 100,
    brake: 0,
    gear: 3,
    steering: (-0.5 * 180) / Math.PI,
    rpm: 7250.5,
  });
});

test('missing, non-finite and wrongly typed values are gaps, the rest of the packet stays', () => {
  const cases = [
    ['"Speed": NaN, "RPM": 5000.0', { speed: null, rpm: 5000 }],
    ['"Speed": Infinity, "RPM": -Infinity', { speed: null, rpm: null }],
    ['"Speed": null, "RPM": "7000"', { speed: null, rpm: null }],
    ['"Speed": true, "RPM": [1]', { speed: null, rpm: null }],
    ['"Speed": {"v": 1}', { speed: null, rpm: null }],
    ['"Gear": 2.5, "Speed": 10.0', { gear: null, speed: 10 }],
    ['"Gear": -1, "Speed": -0.0', { gear: -1, speed: -0 }],
    ['', { speed: null, gear: null, throttle: null }],
  ];
  for (const [vals, expected] of cases) {
    const p = parseMessage(packetWith(vals));
    assert.equal(p.kind, 'packet', vals);
    for (const [k, v] of Object.entries(expected)) assert.equal(p[k], v, `${vals} → ${k}`);
  }
  const lap = [
    ['"x_pct": NaN', null],
    ['"x_pct": 1.5', null],
    ['"x_pct": -0.1', null],
    ['"x_pct": "0.5"', null],
    ['"x_pct": 0.999', 0.999],
  ];
  for (const [field, expected] of lap) {
    assert.equal(parseMessage(`{"ver": 1, "t": 1.0, ${field}, "vals": {}}`).xPct, expected, field);
  }
  assert.equal(parseMessage('{"ver": 1, "vals": 7}').speed, null);
  assert.equal(parseMessage('{"ver": 1, "t": NaN, "vals": {}}').t, null);
});

test('relay messages and strange input', () => {
  const cases = [
    ['{"relay":"state","sender":"connected"}', { kind: 'state', sender: 'connected' }],
    ['{"relay":"state","sender":"none"}', { kind: 'state', sender: 'none' }],
    ['{"relay":"state","sender":"gone"}', { kind: 'state', sender: 'gone' }],
    ['{"relay":"state","sender":"link-down"}', { kind: 'state', sender: 'link-down' }],
    ['{"relay":"state","sender":"bogus"}', { kind: 'other' }],
    ['{"relay":"hello"}', { kind: 'other' }],
    // A packet that merely carries a "relay" key is still a packet.
    ['{"ver": 1, "relay": "state", "sender": "gone", "vals": {}}', { kind: 'packet' }],
    ['', { kind: 'other' }],
    ['not json', { kind: 'other' }],
    ['{"ver": 1, "vals": {', { kind: 'other' }],
    ['null', { kind: 'other' }],
    ['[1, 2]', { kind: 'other' }],
    ['42', { kind: 'other' }],
    ['"NaN"', { kind: 'other' }],
    ['{"a": NaNa}', { kind: 'other' }],
    ['{"a": -NaN}', { kind: 'other' }],
  ];
  for (const [input, expected] of cases) {
    const got = parseMessage(input);
    for (const [k, v] of Object.entries(expected)) assert.equal(got[k], v, input);
  }
  assert.equal(parseMessage(new ArrayBuffer(4)).kind, 'other');

  const lap = (fields) => parseMessage(JSON.stringify({ relay: 'lap', ...fields }));
  const ok = { session: 's1', lap: 3, time: 92.345, valid: true, reason: null, sectors: [30.1, 31.2, 31.045] };
  assert.deepEqual(lap(ok), { kind: 'lap', ...ok });
  const laps = [
    [{ valid: false, reason: 'first lap' }, { valid: false, reason: 'first lap' }],
    [{ sectors: [30.1, null, 'x'] }, { sectors: [30.1, null, null] }],
    [{ sectors: 'x' }, { sectors: [] }],
    [{ time: null, valid: false, reason: 'unfinished' }, { time: null, valid: false }],
    // A lap without a time cannot be valid, whatever the message says.
    [{ time: null }, { time: null, valid: false }],
    [{ time: -1 }, { time: null, valid: false }],
    [{ lap: 0 }, { kind: 'other' }],
    [{ lap: 1.5 }, { kind: 'other' }],
    [{ session: 7 }, { kind: 'other' }],
    [{ session: '' }, { kind: 'other' }],
    [{ valid: 'yes' }, { kind: 'other' }],
  ];
  for (const [change, expected] of laps) {
    const got = lap({ ...ok, ...change });
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(got[k], v, JSON.stringify(change));
  }
  assert.equal(parseMessage('{"a":' + '['.repeat(100000)).kind, 'other');
});

function near(got, expected) {
  assert.ok(Math.abs(got - expected) < 1e-9, `${got} is not ${expected}`);
}

function packet(t, speed = 1) {
  return { t, xPct: 0.5, speed, throttle: 0, brake: 0, gear: 1, steering: 0, rpm: 1000 };
}

test('the window keeps the sender spacing, re-anchors on resets and keeps 30 s', () => {
  const w = new TelemetryWindow({ seconds: 30, capacity: 8192 });
  const base = 1000;
  // Jittery arrival, exact spacing from t.
  near(w.push(packet(5.0), base), base);
  near(w.push(packet(5.1), base + 0.3), base + 0.1);
  // A new sender starts again at t = 0: back to the arrival time, never backwards.
  near(w.push(packet(0.0), base + 0.4), base + 0.4);
  near(w.push(packet(0.05), base + 0.41), base + 0.45);
  // No t: arrival time; then the next t anchors afresh.
  near(w.push(packet(null), base + 0.5), base + 0.5);
  near(w.push(packet(9.0), base + 0.6), base + 0.6);
  // Far from the arrival time (a stale last packet, a long pause): re-anchored.
  near(w.push(packet(9.1), base + 5), base + 5);
  // An arrival clock that stepped back still gives increasing times.
  const before = w.lastX;
  assert.ok(w.push(packet(null), base) > before);

  // 60 packets a second for 40 s: only the last 30 s stay, oldest first.
  const w2 = new TelemetryWindow({ seconds: 30, capacity: 8192 });
  for (let i = 0; i < 2400; i++) w2.push(packet(i / 60, i), base + i / 60);
  const cols = w2.columns();
  assert.equal(cols.x.length, 1801);
  assert.ok(cols.x[cols.x.length - 1] - cols.x[0] <= 30);
  assert.equal(cols.speed[0], 599);
  assert.equal(cols.speed[cols.speed.length - 1], 2399);
  for (let k = 1; k < cols.x.length; k++) assert.ok(cols.x[k] > cols.x[k - 1]);
  assert.equal(w2.rate(base + 2399 / 60), 60);
  assert.equal(w2.rate(base + 2399 / 60 + 5), 0);
});

test('the window is bounded by its capacity and turns gaps into null', () => {
  const w = new TelemetryWindow({ seconds: 30, capacity: 100 });
  for (let i = 0; i < 1000; i++) w.push({ ...packet(i / 1000, i), rpm: i % 2 ? null : i }, 1000 + i / 1000);
  const cols = w.columns();
  assert.equal(cols.x.length, 100);
  assert.equal(cols.speed[0], 900);
  assert.equal(cols.rpm[0], 900);
  assert.equal(cols.rpm[1], null);
  // The same arrays come back, so drawing each frame makes no garbage.
  assert.equal(w.columns().x, cols.x);
  w.clear();
  assert.equal(w.columns().x.length, 0);
});

test('packets more than a quarter second apart leave a row of nulls between them', () => {
  // Spacing between packets (s) and where the null rows go.
  const cases = [
    { name: 'steady at 60 a second', steps: [1 / 60, 1 / 60, 1 / 60], gaps: [] },
    { name: 'just a quarter second', steps: [0.25, 0.1], gaps: [] },
    { name: 'just over', steps: [0.2501, 0.1], gaps: [1] },
    { name: 'an outage and a second one', steps: [0.1, 11, 0.1, 0.3], gaps: [2, 5] },
  ];
  for (const c of cases) {
    const w = new TelemetryWindow();
    let t = 0;
    w.push(packet(t, 10), 1000);
    for (const s of c.steps) w.push(packet((t += s), 10), 1000 + t);
    const cols = w.columns();
    const nulls = cols.speed.flatMap((v, i) => (v === null ? [i] : []));
    assert.deepEqual(nulls, c.gaps, c.name);
    assert.equal(cols.x.length, c.steps.length + 1 + c.gaps.length, c.name);
    // Every column has the null row, at a time between the packets either side.
    for (const i of c.gaps) {
      for (const f of ['throttle', 'brake', 'steering', 'rpm', 'gear', 'xPct']) assert.equal(cols[f][i], null, f);
      assert.ok(cols.x[i - 1] < cols.x[i] && cols.x[i] < cols.x[i + 1], c.name);
    }
  }
  // Reused arrays shrink again once the gap has left the window.
  const w = new TelemetryWindow({ seconds: 1 });
  w.push(packet(0), 1000);
  w.push(packet(0.5), 1000.5);
  assert.equal(w.columns().x.length, 3);
  w.push(packet(1.6), 1001.6);
  assert.deepEqual(w.columns().speed, [1]);
  assert.equal(w.lastArrival, 1001.6);
});

test('values older than a second are stale, with their age', () => {
  const cases = [
    [null, null],
    [0, null],
    [1, null],
    [1.01, 'Last packet 1 s ago'],
    [11.9, 'Last packet 11 s ago'],
    [119.9, 'Last packet 119 s ago'],
    [125, 'Last packet 2 min ago'],
    [7300, 'Last packet 2 h ago'],
  ];
  for (const [age, text] of cases) assert.equal(staleText(age), text, String(age));
});

test('reconnection, close codes and rooms', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 30].map(reconnectDelay), [1000, 2000, 4000, 8000, 10000, 10000, 10000]);
  const reasons = [1001, 1008, 1013, 4401, 4403, 1006].map(closeReason);
  assert.equal(new Set(reasons).size, reasons.length);

  const rooms = [
    ['/room/246810', '246810'],
    ['/room/246810/', '246810'],
    ['/room/a%20b%2Fc%3F', 'a b/c?'],
    ['/room/%E2%86%92', '→'],
    ['/room/%20%20', null],
    ['/room/%E2%28', null],
    ['/room/' + 'x'.repeat(64), 'x'.repeat(64)],
    ['/room/' + 'x'.repeat(65), null],
    ['/room/' + '→'.repeat(64), '→'.repeat(64)],
    ['/room/', null],
    ['/room/a/b', null],
    ['/', null],
  ];
  for (const [path, expected] of rooms) assert.equal(roomFromPath(path), expected, path);
  for (const room of ['246810', 'a b/c?#&=', '→ ∅ …']) assert.equal(roomFromPath(roomPath(room)), room);

  assert.equal(
    watchUrl({ protocol: 'https:', host: 'relay.example:8443' }, 'a&b=c'),
    'wss://relay.example:8443/watch?room=a%26b%3Dc',
  );
  assert.equal(watchUrl({ protocol: 'http:', host: '127.0.0.1:9' }, '1'), 'ws://127.0.0.1:9/watch?room=1');

  // Rooms kept: at most three here, the one watched longest ago let go first, a revisit keeps its entry.
  const kept = new Map();
  const make = (room) => ({ room });
  const visits = [
    ['a', []],
    ['b', []],
    ['a', []],
    ['c', []],
    ['d', ['b']],
    ['a', []],
    ['e', ['c']],
  ];
  for (const [room, dropped] of visits) {
    const before = kept.get(room);
    const got = recallRoom(kept, room, make, 3);
    assert.deepEqual(got.dropped.map((e) => e.room), dropped, room);
    if (before) assert.equal(got.entry, before, room);
  }
  assert.deepEqual([...kept.keys()], ['d', 'a', 'e']);
});
