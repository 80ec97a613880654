import { test } from 'node:test';
import assert from 'node:assert/strict';

import { addressOf, sameView, validSession, viewFromAddress } from '../public/address.js';
import {
  KeyStore,
  authHeaders,
  hexOfUtf8,
  keyFromFragment,
  keyProblem,
  validKey,
  watchProtocols,
} from '../public/access.js';

const at = (address) => {
  const u = new URL(address, 'http://relay.test');
  return viewFromAddress({ pathname: u.pathname, search: u.search });
};
const view = (v) => ({ room: 'R', view: 'live', session: null, lap: null, ref: 'best', ...v });

test('the view from the address, and the address from the view', () => {
  const cases = [
    ['/room/R', view({})],
    ['/room/R?view=laps', view({ view: 'laps' })],
    [
      '/room/pit%20wall%207?view=laps&session=s-12&lap=7',
      view({ room: 'pit wall 7', view: 'laps', session: 's-12', lap: 7 }),
    ],
    ['/room/R?view=laps&ref=previous', view({ view: 'laps', ref: 'previous' })],
    ['/room/R?view=laps&session=a%2Fb%3F%26&ref=12', view({ view: 'laps', session: 'a/b?&', ref: 12 })],
    // The live view keeps its reference, for the lap timer.
    ['/room/R?ref=3', view({ ref: 3 })],
  ];
  for (const [address, expected] of cases) {
    assert.deepEqual(at(address), expected, address);
    // Back to the same address, and that opens the same view.
    assert.equal(addressOf(expected), address, address);
  }

  // Whatever is unknown or malformed falls back to its default.
  const fallbacks = [
    ['/room/R?view=table', view({})],
    ['/room/R?view=laps&lap=0&ref=-1', view({ view: 'laps' })],
    ['/room/R?view=laps&lap=1e3&ref=2.5', view({ view: 'laps' })],
    ['/room/R?view=laps&lap=12345678', view({ view: 'laps' })],
    ['/room/R?view=laps&session=..', view({ view: 'laps' })],
    ['/room/R?view=laps&session=' + 'x'.repeat(129), view({ view: 'laps' })],
    ['/room/R?view=laps&session=a%20b', view({ view: 'laps' })],
    ['/room/R?view=laps&ref=worst', view({ view: 'laps' })],
    ['/nowhere?view=laps', view({ room: null, view: 'laps' })],
  ];
  for (const [address, expected] of fallbacks) assert.deepEqual(at(address), expected, address);

  // The live view's address drops what only the laps view uses.
  assert.equal(addressOf(view({ session: 's', lap: 4 })), '/room/R');
  assert.equal(addressOf({ room: null }), '/');
  assert.ok(sameView(at('/room/R?view=laps&lap=2'), at('/room/R?lap=2&view=laps')));
  assert.ok(!sameView(at('/room/R?view=laps&lap=2'), at('/room/R?view=laps&lap=3')));
  assert.ok(validSession('2025-12-15T12:00:00Z'));
  for (const bad of ['', '.', '..', 'a b', 'é', null, 7]) assert.equal(validSession(bad), false, String(bad));
});

test('a watch link\'s key: out of the fragment, into storage, onto the socket and the requests', () => {
  const fragments = [
    ['#key=0123abcd', '0123abcd', ''],
    ['#key=a%2Bb%3D', 'a+b=', ''],
    // A plus is a plus, not a space.
    ['#key=a+b', 'a+b', ''],
    ['#x=1&key=k&y=2', 'k', '#x=1&y=2'],
    ['#key=', null, ''],
    ['#key=has%20space', null, ''],
    ['#key=%E0%A4%A', null, ''],
    ['#key=' + 'k'.repeat(257), null, ''],
    ['#top', null, '#top'],
    ['', null, ''],
  ];
  for (const [hash, key, rest] of fragments) assert.deepEqual(keyFromFragment(hash), { key, hash: rest }, hash);

  assert.equal(hexOfUtf8('Ab1'), '416231');
  assert.equal(hexOfUtf8('é'), 'c3a9');
  assert.deepEqual(watchProtocols('k1'), ['corvane', 'corvane-key.6b31']);
  // No key, no subprotocols: a relay that asks for no key is offered none it would have to answer.
  assert.deepEqual(watchProtocols(null), []);
  assert.deepEqual(authHeaders('k1'), { Authorization: 'Bearer k1' });
  assert.deepEqual(authHeaders(null), {});
  for (const [code, problem] of [
    [4401, 'needed'],
    [401, 'needed'],
    [4403, 'wrong'],
    [403, 'wrong'],
    [1000, null],
    [404, null],
  ]) {
    assert.equal(keyProblem(code), problem, String(code));
  }
  assert.equal(validKey('k'.repeat(256)), true);
  assert.equal(validKey('tab\there'), false);

  // Per room in the browser's storage; a storage that refuses leaves the key for this page only.
  const backing = new Map();
  const storage = {
    getItem: (k) => backing.get(k) ?? null,
    setItem: (k, v) => backing.set(k, v),
    removeItem: (k) => backing.delete(k),
  };
  const keys = new KeyStore(storage);
  assert.equal(keys.set('room a', 'k-a'), true);
  assert.equal(keys.set('room b', 'not a key'), false);
  assert.equal(new KeyStore(storage).get('room a'), 'k-a');
  assert.equal(keys.get('room b'), null);
  keys.forget('room a');
  assert.equal(new KeyStore(storage).get('room a'), null);
  const refusing = {
    getItem: () => {
      throw new Error('denied');
    },
    setItem: () => {
      throw new Error('denied');
    },
    removeItem: () => {},
  };
  const local = new KeyStore(refusing);
  assert.equal(local.set('r', 'k'), true);
  assert.equal(local.get('r'), 'k');
  assert.equal(new KeyStore(null).get('r'), null);
});
