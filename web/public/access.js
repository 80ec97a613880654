// Viewer keys: a relay may want one to watch a room. The key comes in a watch link's fragment
// (/room/ROOM#key=KEY), which never reaches the relay, and is kept per room in the browser's storage; it goes to
// the relay as a WebSocket subprotocol and as a bearer token, never in an address. No DOM here.

// Printable ASCII without spaces, as a header value must be: what a watch link's key is made of.
const KEY_PATTERN = /^[\x21-\x7e]{1,256}$/;

export function validKey(key) {
  return typeof key === 'string' && KEY_PATTERN.test(key);
}

// The key in an address's fragment ("#key=KEY", maybe among other fields) and the fragment without it, "" when
// nothing else was there. A key that is not valid is dropped all the same: it has no business in the address.
export function keyFromFragment(hash) {
  const text = typeof hash === 'string' ? hash.replace(/^#/, '') : '';
  const fields = text ? text.split('&') : [];
  const at = fields.findIndex((f) => f.startsWith('key='));
  if (at < 0) return { key: null, hash: text ? '#' + text : '' };
  let key = null;
  try {
    // Percent-decoded only: a "+" in a key is a plus, not a space.
    key = decodeURIComponent(fields[at].slice(4));
  } catch {
    key = null;
  }
  const rest = fields.filter((f, i) => i !== at && !f.startsWith('key=') && f !== '').join('&');
  return { key: validKey(key) ? key : null, hash: rest ? '#' + rest : '' };
}

export function hexOfUtf8(text) {
  let hex = '';
  for (const b of new TextEncoder().encode(text)) hex += b.toString(16).padStart(2, '0');
  return hex;
}

// The watch socket's subprotocols: none without a key, so a relay that asks for none is not offered any.
export function watchProtocols(key) {
  return key ? ['corvane', 'corvane-key.' + hexOfUtf8(key)] : [];
}

export function authHeaders(key) {
  return key ? { Authorization: 'Bearer ' + key } : {};
}

// What the relay said about the key: 'needed' or 'wrong', from a watch socket's close code or an API status;
// null for anything else.
export function keyProblem(code) {
  if (code === 4401 || code === 401) return 'needed';
  if (code === 4403 || code === 403) return 'wrong';
  return null;
}

export function keyProblemText(problem, room) {
  if (problem === 'needed') return `Watching room ${room} needs a viewer key. Paste the key from your watch link.`;
  if (problem === 'wrong') return `The viewer key for room ${room} is wrong. Paste the key from your watch link.`;
  return '';
}

const PREFIX = 'corvane.viewer-key.';

// The keys of the rooms, in `storage` (the browser's localStorage) when it can be used, else for this page only.
export class KeyStore {
  constructor(storage) {
    this.storage = storage;
    this.memory = new Map();
  }

  get(room) {
    try {
      const key = this.storage?.getItem(PREFIX + room);
      if (validKey(key)) return key;
    } catch {
      // Storage refused (private windows, a full quota): the page's own memory still holds it.
    }
    return this.memory.get(room) ?? null;
  }

  set(room, key) {
    if (!validKey(key)) return false;
    this.memory.set(room, key);
    try {
      this.storage?.setItem(PREFIX + room, key);
    } catch {
      // Kept for this page only.
    }
    return true;
  }

  forget(room) {
    this.memory.delete(room);
    try {
      this.storage?.removeItem(PREFIX + room);
    } catch {
      // Nothing stored.
    }
  }
}
