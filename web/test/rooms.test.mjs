// The room rule of the page against the table the relay's tests read too: one rule on both sides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { validRoom } from '../public/telemetry.js';

const cases = JSON.parse(readFileSync(new URL('../../tests/data/room_cases.json', import.meta.url), 'utf8'));

// The rooms are percent-encoded UTF-8, as they arrive; what does not decode is no room.
function decoded(room) {
  try {
    return decodeURIComponent(room);
  } catch {
    return null;
  }
}

test('rooms as the relay takes them', () => {
  assert.ok(cases.length > 40);
  const wrong = cases
    .filter(({ room, valid }) => (decoded(room) !== null && validRoom(decoded(room))) !== valid)
    .map(({ room, valid, why }) => `${room} (${why}) should be ${valid ? 'valid' : 'refused'}`);
  assert.deepEqual(wrong, []);
});
