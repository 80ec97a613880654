// The relay's session API from the page: each answer fetched with the room's viewer key and a time limit, and
// whatever is not a good answer turned into an ApiError with a sentence to show. No DOM here.
import { authHeaders, keyProblem } from './access.js';
import { toStrictJson } from './telemetry.js';

const TIMEOUT_MS = 20000;
// A lap of a quarter of an hour at 60 Hz is about 6 MB of JSON; a session's CSV is larger but is never parsed.
const MAX_JSON_CHARS = 32 * 2 ** 20;

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
    // 'needed' or 'wrong' when the relay wants another viewer key.
    this.key = keyProblem(status);
  }
}

async function request(path, key, fetchFn) {
  let res;
  try {
    res = await fetchFn(path, { headers: authHeaders(key), signal: AbortSignal.timeout(TIMEOUT_MS) });
  } catch (e) {
    const late = e?.name === 'TimeoutError';
    throw new ApiError(0, late ? 'The relay took too long to answer.' : 'The relay cannot be reached.');
  }
  if (res.ok) return res;
  let said = null;
  try {
    const body = JSON.parse(await res.text());
    if (typeof body?.error === 'string' && body.error) said = body.error.slice(0, 200);
  } catch {
    // No sentence from the relay: the status says enough.
  }
  const plain = {
    401: 'A viewer key is needed.',
    403: 'The viewer key is wrong.',
    404: 'The relay has no such record.',
  };
  throw new ApiError(res.status, said ?? plain[res.status] ?? `The relay answered with status ${res.status}.`);
}

export async function fetchJson(path, key, fetchFn = globalThis.fetch) {
  const res = await request(path, key, fetchFn);
  const text = await res.text();
  if (text.length > MAX_JSON_CHARS) throw new ApiError(res.status, 'The relay sent more than the page can hold.');
  try {
    return JSON.parse(toStrictJson(text));
  } catch {
    throw new ApiError(res.status, 'The relay sent an answer that is not JSON.');
  }
}

// A download: the answer as a Blob.
export async function fetchBlob(path, key, fetchFn = globalThis.fetch) {
  const res = await request(path, key, fetchFn);
  return res.blob();
}
