// What the page shows, as its address says it: /room/ROOM for the live view, and with ?view=laps the laps
// (&session=S the session shown, &lap=N the lap open for review, &ref=best|previous|N the lap it is drawn over),
// so a link or a reload opens the same view. No DOM here.
import { roomFromPath, roomPath } from './telemetry.js';

export const REFERENCE_CHOICES = ['best', 'previous'];

// A session id the page puts in an address and an API path: what the relay hands out, and never a dot segment,
// which a browser would resolve away.
export function validSession(session) {
  return typeof session === 'string' && /^[\x21-\x7e]{1,128}$/.test(session) && session !== '.' && session !== '..';
}

function lapNumber(text) {
  return typeof text === 'string' && /^[1-9]\d{0,5}$/.test(text) ? Number(text) : null;
}

// {room, view, session, lap, ref} from an address's path and query; anything unknown or malformed takes its
// default: the live view, the session being driven, no lap open, the best lap as the reference.
export function viewFromAddress({ pathname, search }) {
  const q = new URLSearchParams(search ?? '');
  const session = q.get('session');
  const ref = q.get('ref');
  return {
    room: roomFromPath(pathname ?? ''),
    view: q.get('view') === 'laps' ? 'laps' : 'live',
    session: validSession(session) ? session : null,
    lap: lapNumber(q.get('lap')),
    ref: REFERENCE_CHOICES.includes(ref) ? ref : (lapNumber(ref) ?? 'best'),
  };
}

// The address of a view: path and query, defaults left out. The live view keeps only its reference, which the
// lap timer uses; the session and the lap open are the laps view's.
export function addressOf({ room, view = 'live', session = null, lap = null, ref = 'best' }) {
  if (room === null || room === undefined) return '/';
  const q = new URLSearchParams();
  if (view === 'laps') {
    q.set('view', 'laps');
    if (validSession(session)) q.set('session', session);
    if (Number.isInteger(lap) && lap > 0) q.set('lap', String(lap));
  }
  if (ref !== 'best' && (REFERENCE_CHOICES.includes(ref) || (Number.isInteger(ref) && ref > 0))) {
    q.set('ref', String(ref));
  }
  const query = q.toString();
  return roomPath(room) + (query ? '?' + query : '');
}

export function sameView(a, b) {
  return (
    a.room === b.room && a.view === b.view && a.session === b.session && a.lap === b.lap && a.ref === b.ref
  );
}
