import { test } from 'node:test';
import assert from 'node:assert/strict';

import { ApiError, fetchJson } from '../public/api.js';
import { distanceGrid } from '../public/overlay.js';
import { LAPS_KEPT, RoomLaps, lapColumns } from '../public/roomlaps.js';

// A stand-in for the relay's API: answers from `routes` (path -> [status, body]), each held until released when
// `hold` is set, every request recorded with its Authorization header.
function fakeApi(routes, { hold = false } = {}) {
  const seen = [];
  const held = [];
  const fetch = (path, init) => {
    seen.push({ path, auth: init?.headers?.Authorization ?? null });
    const answer = () => {
      const route = routes[path] ?? [404, { error: 'Not here.' }];
      const [status, body] = typeof route === 'function' ? route() : route;
      return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
    };
    if (!hold) return Promise.resolve(answer());
    return new Promise((resolve) => held.push(() => resolve(answer())));
  };
  return { fetch, seen, release: () => held.splice(0).forEach((go) => go()) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const lap = (n, time, valid = true, reason = null) => ({ lap: n, time, valid, reason, sectors: [] });
const columnsOf = (n) => ({
  columns: ['t', 'x_pct', 'Speed'],
  t: Array.from({ length: n }, (_, i) => i / 60),
  x_pct: Array.from({ length: n }, (_, i) => i / n),
  Speed: Array.from({ length: n }, () => 100),
});
const ROUTES = {
  '/api/rooms/R/sessions': [
    200,
    {
      sessions: [
        { id: 's2', start: 2000, end: null, live: true, laps: 3 },
        { id: 's1', start: 1000, end: 1500, live: false, laps: 2 },
      ],
    },
  ],
  '/api/rooms/R/sessions/s2/laps': [
    200,
    { laps: [lap(1, 95, false, 'first lap'), lap(2, 90.5), lap(3, 90.1), lap(4, null, false, 'unfinished')], best: 3 },
  ],
  '/api/rooms/R/sessions/s1/laps': [200, { laps: [lap(1, 99, false, 'first lap'), lap(2, 92)], best: 2 }],
};
for (let n = 1; n <= 20; n++) ROUTES[`/api/rooms/R/sessions/s2/laps/${n}`] = [200, columnsOf(600 + n)];

test('a room\'s record: asked for once the relay is known to keep one, merged with lap messages, bounded', async () => {
  const api = fakeApi(ROUTES);
  let changes = 0;
  const rl = new RoomLaps('R', { fetch: api.fetch, changed: () => changes++ });
  // Nothing asked of a relay that may not record sessions.
  const none = { session: null, live: false, table: null, open: null, reviewing: false, refLap: null };
  assert.deepEqual(rl.plan({}), none);
  assert.equal(api.seen.length, 0);

  // The first lap message: the relay records sessions; its list and this session's laps are asked for.
  rl.message({ kind: 'lap', session: 's2', lap: 4, time: 89.8, valid: true, reason: null, sectors: [] });
  assert.deepEqual(api.seen.map((s) => s.path).sort(), ['/api/rooms/R/sessions', '/api/rooms/R/sessions/s2/laps']);
  await settle();
  assert.ok(changes >= 2);
  let plan = rl.plan({});
  assert.equal(plan.session, 's2');
  assert.equal(plan.live, true);
  assert.equal(plan.reviewing, false);
  assert.deepEqual(plan.table.rows.map((r) => [r.lap, r.time]), [[1, 95], [2, 90.5], [3, 90.1], [4, 89.8]]);
  assert.equal(plan.refLap, 4);
  assert.equal(rl.plan({ ref: 'previous' }).refLap, 4);
  assert.deepEqual(
    [rl.plan({ lap: 2, ref: 'previous' }).reviewing, rl.plan({ lap: 2, ref: 'previous' }).refLap],
    [true, 1],
  );

  // An earlier session: reviewed, never live; its laps asked for when first shown.
  plan = rl.plan({ session: 's1' });
  assert.equal(plan.live, false);
  assert.equal(plan.reviewing, true);
  await settle();
  assert.equal(rl.plan({ session: 's1' }).refLap, 2);

  // A lap's samples: asked once, kept, the oldest let go beyond the bound.
  const first = rl.lap('s2', 1);
  assert.equal(first.columns, null);
  await settle();
  assert.equal(first.columns.t.length, 601);
  assert.equal(first.samples, 601);
  const asked = () => api.seen.filter((s) => s.path === '/api/rooms/R/sessions/s2/laps/1').length;
  assert.equal(rl.lap('s2', 1), first);
  assert.equal(asked(), 1);
  // On a grid: made once per grid, with the lap's time from its table.
  const grid = distanceGrid(1000);
  const onGrid = first.onGrid(grid);
  assert.equal(first.onGrid(distanceGrid(1000)), onGrid);
  assert.equal(onGrid.reference.time, 95);
  for (let n = 2; n <= LAPS_KEPT + 1; n++) rl.lap('s2', n);
  assert.notEqual(rl.lap('s2', 1), first);
  assert.equal(asked(), 2);

  // A new session starts: its laps start again and the list is asked for again.
  const before = api.seen.length;
  rl.message({ kind: 'lap', session: 's3', lap: 1, time: 99, valid: false, reason: 'first lap', sectors: [] });
  assert.equal(rl.plan({}).session, 's3');
  assert.ok(api.seen.slice(before).some((s) => s.path === '/api/rooms/R/sessions'));
});

test('a room\'s record: a viewer key asked for, given, and answers from before it dropped', async () => {
  let key = null;
  const routes = {
    ...ROUTES,
    '/api/rooms/R/sessions': () =>
      key === 'good' ? ROUTES['/api/rooms/R/sessions'] : [401, { error: 'A viewer key is needed.' }],
  };
  const api = fakeApi(routes, { hold: true });
  const rl = new RoomLaps('R', { fetch: api.fetch, key: () => key });
  rl.enable();
  api.release();
  await settle();
  assert.equal(rl.problem, 'needed');
  assert.equal(rl.sessionsError.message, 'A viewer key is needed.');
  assert.equal(api.seen[0].auth, null);

  // A key is given while a request made without it is still out: that answer counts for nothing.
  rl.table('s2');
  key = 'good';
  rl.reset();
  assert.equal(rl.problem, null);
  api.release();
  await settle();
  assert.equal(rl.problem, null);
  assert.equal(rl.sessions.length, 2);
  assert.ok(api.seen.slice(-2).every((s) => s.auth === 'Bearer good'));
  assert.equal(rl.table('s2').loaded, true);
});

test('a lap\'s samples: asked for once the relay has had a moment to keep them, and again if it had not', async () => {
  let calls = 0;
  const lapPath = '/api/rooms/R/sessions/s2/laps/5';
  const api = fakeApi({
    ...ROUTES,
    // Not kept yet the first two times.
    [lapPath]: () => (++calls <= 2 ? [404, { error: 'There is no lap 5.' }] : [200, columnsOf(300)]),
    '/api/rooms/R/sessions/s2/laps/6': [400, { error: 'The lap in the path is malformed.' }],
  });
  let changes = 0;
  const rl = new RoomLaps('R', { fetch: api.fetch, changed: () => changes++, settle: 60, retry: 20 });
  rl.message({ kind: 'lap', session: 's2', lap: 5, time: 90, valid: true, reason: null, sectors: [] });
  const entry = rl.lap('s2', 5);
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(api.seen.filter((s) => s.path === lapPath).length, 0, 'asked before the relay had a moment');
  const until = Date.now() + 5000;
  while (!entry.columns && !entry.error && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
  assert.equal(entry.error, null);
  assert.equal(entry.columns.t.length, 300);
  assert.equal(calls, 3);

  // An answer that asking again cannot mend is given up on at once.
  const bad = rl.lap('s2', 6);
  while (!bad.error && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
  assert.equal(bad.error.status, 400);
  assert.equal(api.seen.filter((s) => s.path.endsWith('/laps/6')).length, 1);
  assert.ok(changes > 0);
});

test('the API\'s answers, good and bad', async () => {
  const answers = [
    [[200, '{"a": NaN}'], { a: null }],
    [[404, { error: 'No such lap.' }], [404, 'No such lap.']],
    [[403, { error: 'The viewer key is wrong.' }], [403, 'The viewer key is wrong.', 'wrong']],
    [[401, 'nope'], [401, 'A viewer key is needed.', 'needed']],
    [[500, '<html>'], [500, 'The relay answered with status 500.']],
    [[200, '<html>'], [200, 'The relay sent an answer that is not JSON.']],
  ];
  for (const [[status, body], want] of answers) {
    const got = await fetchJson('/x', null, fakeApi({ '/x': [status, body] }).fetch).catch((e) => e);
    if (want.length === undefined) assert.deepEqual(got, want);
    else {
      assert.ok(got instanceof ApiError, `${status}: ${got}`);
      assert.deepEqual([got.status, got.message, got.key ?? undefined].slice(0, want.length), want);
    }
  }
  const down = await fetchJson('/x', null, () => Promise.reject(new TypeError('refused'))).catch((e) => e);
  assert.deepEqual([down.status, down.message], [0, 'The relay cannot be reached.']);

  // A lap's columns: one length, t and x_pct among them.
  const columns = [
    [columnsOf(3), true],
    [{ ...columnsOf(3), Speed: [1, 2] }, false],
    [{ ...columnsOf(3), columns: ['t', 'Speed'] }, false],
    [{ columns: ['t', 'x_pct'], t: 'x', x_pct: [] }, false],
    [null, false],
  ];
  for (const [body, ok] of columns) assert.equal(lapColumns(body) !== null, ok, JSON.stringify(body));
});
