// Shared by the browser test and the viewer benchmark: the relay, the stand-in car and headless Chromium,
// all on loopback and all ended by stopAll().
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const children = new Set();
const folders = [];

function start(bin, args, env = {}) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// A fresh folder, removed by stopAll().
export function tempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.push(folder);
  return folder;
}

export function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

// Starts `corvane-relay --listen LISTEN [ARGS]` with `env` added to the environment; resolves to {child, address}
// with HOST:PORT from its first line.
export async function startRelay(bin, listen = '127.0.0.1:0', args = [], env = {}) {
  const child = start(bin, ['--listen', listen, ...args], env);
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((resolve) => child.once('exit', () => resolve(''))),
    new Promise((resolve) => setTimeout(() => resolve(''), 15000)),
  ]);
  // Keep draining its log so the relay never blocks on a full pipe.
  lines.on('line', () => {});
  const m = /^listening on (\S+:\d+)$/.exec(first);
  if (!m) throw new Error(`the relay's first line was "${first}"`);
  return { child, address: m[1] };
}

// The stand-in car streaming into `room` on the relay at `address`.
export function startStandIn(bin, address, room) {
  const child = start(bin, [], { WS_URL: `ws://${address}/ws`, ROOM: room, TOKEN: '' });
  child.stdout.resume();
  return child;
}

// Debian's Chromium, headless, with a fresh profile and nothing that reaches out on its own.
export async function launchBrowser() {
  const profile = tempFolder('corvane-viewer-');
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      `--user-data-dir=${profile}`,
    ],
  });
}

// A page of `browser` at 1280x800 whose own errors go into `errors`; the browser logs each refused connection
// itself, and those do not count.
export async function openPage(browser, errors) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('WebSocket connection to')) errors.push(m.text());
  });
  await page.setViewport({ width: 1280, height: 800 });
  return page;
}

export async function stopAll(browser) {
  await browser?.close();
  await Promise.all([...children].map(stop));
  for (const f of folders.splice(0)) fs.rmSync(f, { recursive: true, force: true });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where the page's plots stand: the newest time, the number of samples and the speed plot's pixels.
export function plotState(page) {
  return page.evaluate(() => ({
    until: Number(document.querySelector('#dash').dataset.until || 0),
    points: Number(document.querySelector('#dash').dataset.points || 0),
    pixels: document.querySelector('#plot-speed canvas').toDataURL(),
  }));
}

// Every element box, laid out, that sticks out of its parent's box or the viewport, but for what a scrolling box
// holds (the lap table scrolls); and whether the page scrolls sideways. Empty when everything fits.
export function overflowing(page) {
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const name = (el) =>
      el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + [...el.classList].map((c) => '.' + c).join('');
    const scrolls = (el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('.u-over')) continue;
      let inside = false;
      for (let a = el.parentElement; a && !inside; a = a.parentElement) inside = scrolls(a);
      if (inside) continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const p = el.parentElement.getBoundingClientRect();
      const box = (b) => `[${[b.left, b.top, b.right, b.bottom].map((v) => v.toFixed(1)).join(', ')}]`;
      const where = `${name(el)} ${box(r)}`;
      if (r.left < -1 || r.right > vw + 1) out.push(`${where} outside the viewport ${vw} px wide`);
      if (r.left < p.left - 1 || r.right > p.right + 1 || r.top < p.top - 1 || r.bottom > p.bottom + 1) {
        out.push(`${where} outside ${name(el.parentElement)} ${box(p)}`);
      }
    }
    const wide = document.documentElement.scrollWidth;
    if (wide > vw) out.push(`the page is ${wide} px wide`);
    return out;
  });
}
