// What the browser tests and the benchmark share: the korvel tool, the real captures, and
// Debian's chromium driven headless through puppeteer-core.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '..', '..', '..');

// The tool under test: $KORVEL, else the dev build.
export const korvel = process.env.KORVEL || path.join(sourceRoot, 'build', 'dev', 'tools', 'korvel');
export const capturesDir = process.env.KORVEL_CAPTURES_DIR || path.join(sourceRoot, 'tests', 'captures');

export const sharedCaptures = [
  'pca9571_warning',
  'ds3231_ex1',
  'ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack',
  'samsung_syncmaster203b',
  'glasgow-firmware-flash_snippet',
  'bus-quirks/st_m24c02_powerup_and_reset',
  'bus-quirks/24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay',
];

// Chromium from $CHROMIUM, else the first on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found: install Debian\'s chromium or set CHROMIUM');
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function launch(profileDir) {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--user-data-dir=' + profileDir,
  ];
  // Chromium's sandbox refuses to run as root (CI does); users run without this flag.
  if (typeof process.geteuid === 'function' && process.geteuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: findChromium(), headless: true, args, pipe: true });
}

export function run(args) {
  return execFileSync(korvel, args, { encoding: 'utf8', maxBuffer: 1 << 28 });
}

export function makeView(capture, out, extra = []) {
  run(['view', capture, '-o', out, ...extra]);
  return out;
}

export function decodeJson(capture) {
  return JSON.parse(run(['decode', capture, '--json']));
}

// Opens a page and waits until the viewer is ready; every console error and page error is
// collected in `problems`.
export async function openPage(browser, file, { width = 1280, height = 720 } = {}) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warn') problems.push(msg.type() + ': ' + msg.text());
  });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('requestfailed', (req) => problems.push('request failed: ' + req.url()));
  page.on('request', (req) => {
    if (!req.url().startsWith('file:') && !req.url().startsWith('data:') && !req.url().startsWith('blob:')) {
      problems.push('network request: ' + req.url());
    }
  });
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  await page.goto('file://' + file, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.ready === 'true' || !document.getElementById('failure').hidden, {
    timeout: 30000,
  });
  return { page, problems };
}

// Two frames later: whatever the last input asked for is drawn.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

export async function labels(page, kind) {
  return page.$$eval(
    '#view-labels li' + (kind ? '[data-kind="' + kind + '"]' : ''),
    (items) =>
      items.map((li) => ({
        kind: li.dataset.kind,
        text: li.textContent,
        segment: li.dataset.segment === undefined ? null : Number(li.dataset.segment),
        index: li.dataset.index === undefined ? null : Number(li.dataset.index),
        value: li.dataset.value || null,
        ack: li.dataset.ack || null,
        time: Number(li.dataset.time),
        left: Number(li.dataset.left),
        width: Number(li.dataset.width),
      })),
  );
}
