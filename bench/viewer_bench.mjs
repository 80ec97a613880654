// How the viewer page keeps up with a 60-packets-a-second stream once its 30 s window is full: animation frames
// and redraws a second, the longest gap between frames, the page's main-thread time and its JavaScript heap.
//   node bench/viewer_bench.mjs RELAY STAND_IN [SECONDS]
// Headless Chromium without a GPU draws in software, so the main-thread share is an upper bound.
import { launchBrowser, plotState, sleep, startRelay, startStandIn, stopAll } from '../web/test/harness.mjs';

const [relayBin, standInBin, secondsArg] = process.argv.slice(2);
if (!relayBin || !standInBin) {
  console.error('usage: viewer_bench.mjs RELAY STAND_IN [SECONDS]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 10);

let browser;
try {
  const { address } = await startRelay(relayBin);
  startStandIn(standInBin, address, 'bench');
  browser = await launchBrowser();
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 820 });
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  await page.goto(`http://${address}/room/bench`, { waitUntil: 'load' });
  console.log('filling the 30 s window…');
  await sleep(31000);

  const before = await metrics();
  const frames = await page.evaluate(
    (ms) =>
      new Promise((resolve) => {
        let count = 0;
        let draws = 0;
        let worst = 0;
        let last = '';
        const t0 = performance.now();
        let prev = t0;
        const tick = (t) => {
          count++;
          worst = Math.max(worst, t - prev);
          prev = t;
          const until = document.querySelector('#dash').dataset.until;
          if (until !== last) {
            draws++;
            last = until;
          }
          if (t - t0 < ms) requestAnimationFrame(tick);
          else resolve({ count, draws, worst, elapsed: (t - t0) / 1000 });
        };
        requestAnimationFrame(tick);
      }),
    seconds * 1000,
  );
  const after = await metrics();
  const state = await plotState(page);
  const rate = await page.$eval('#rate', (el) => el.dataset.rate);
  const share = (k) => (((after[k] - before[k]) / frames.elapsed) * 100).toFixed(1);

  console.log(`samples in the window      ${state.points}`);
  console.log(`packets a second           ${rate}`);
  console.log(`animation frames a second  ${(frames.count / frames.elapsed).toFixed(1)}`);
  console.log(`redraws a second           ${(frames.draws / frames.elapsed).toFixed(1)}`);
  console.log(`longest frame gap          ${frames.worst.toFixed(1)} ms`);
  console.log(`main thread busy           ${share('TaskDuration')} % (script ${share('ScriptDuration')} %)`);
  console.log(`JavaScript heap            ${(after.JSHeapUsedSize / 2 ** 20).toFixed(1)} MiB`);
} finally {
  await stopAll(browser);
}
