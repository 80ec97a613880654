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
