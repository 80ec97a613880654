// A car whose pace varies round the lap (0.4 to 1.6 times the mean), so a wrong interpolation shows: lap distance
// after `t` seconds of a lap of `lap` seconds, and the time it takes to reach distance `x`.
const A = 0.6;

export const distance = (t, lap) => t / lap - (A / (2 * Math.PI)) * Math.sin((2 * Math.PI * t) / lap);

export function timeTo(x, lap) {
  let lo = 0;
  let hi = lap;
  for (let i = 0; i < 60; i++) {
    const mid = (lo + hi) / 2;
    if (distance(mid, lap) < x) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}
