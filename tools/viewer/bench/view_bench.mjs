// Open time and frame rate of korvel view's page on the largest real capture (15 M samples) and
// on a synthetic capture of 10^8 samples, in Debian's chromium. Each figure is printed with its
// ratio to its limit: 2 s to open, and for panning and zooming the display rate, which the same
// run measures as the rate of frames that draw nothing.
//
//   node bench/view_bench.mjs            (KORVEL=path/to/korvel, SAMPLES=100000000)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { capturesDir, korvel, launch, openPage, settle, tempDir } from '../test/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const work = tempDir('korvel-view-bench-');
const samples = Number(process.env.SAMPLES || 1e8);
const openLimitMs = 2000;

function makeView(capture, name) {
  const out = path.join(work, name + '.html');
  const began = process.hrtime.bigint();
  execFileSync(korvel, ['view', capture, '-o', out], { stdio: 'ignore' });
  const ms = Number(process.hrtime.bigint() - began) / 1e6;
  return { out, ms, bytes: fs.statSync(out).size };
}

// Frames per second while the view moves each frame: panned by 1 % of its span, or zoomed in
// and out by 5 % at a time, at a chosen fraction of the whole capture.
async function motion(page, kind, fraction, frames) {
  return page.evaluate(
    async (how, frac, count) => {
      const v = window.korvelView;
      const full = v.viewer.limits;
      const span = (full.t1 - full.t0) * frac;
      let t0 = full.t0 + (full.t1 - full.t0) * 0.3;
      v.setView(t0, t0 + span);
      const before = v.frames();
      const began = performance.now();
      await new Promise((resolve) => {
        let n = 0;
        const next = () => {
          if (how === 'pan') {
            t0 += span * 0.01;
            v.viewer.setView(t0, t0 + span);
          } else {
            const mid = (v.view().t0 + v.view().t1) / 2;
            v.viewer.zoomAt(n % 40 < 20 ? 0.95 : 1 / 0.95, mid);
          }
          if (++n < count) requestAnimationFrame(next);
          else requestAnimationFrame(resolve);
        };
        requestAnimationFrame(next);
      });
      const elapsed = performance.now() - began;
      const after = v.frames();
      const drawn = after.count - before.count;
      return { fps: (drawn / elapsed) * 1000, drawMs: (after.drawMs - before.drawMs) / drawn };
    },
    kind,
    fraction,
    frames,
  );
}

async function displayRate(page, frames) {
  return page.evaluate(async (count) => {
    const began = performance.now();
    for (let n = 0; n < count; n++) await new Promise((resolve) => requestAnimationFrame(resolve));
    return (count / (performance.now() - began)) * 1000;
  }, frames);
}

async function measure(browser, label, view) {
  const began = process.hrtime.bigint();
  const { page, problems } = await openPage(browser, view.out, { width: 1600, height: 900 });
  const openMs = Number(process.hrtime.bigint() - began) / 1e6;
  if (problems.length) throw new Error(label + ': ' + problems.join('; '));
  const inPage = await page.evaluate(() => window.korvelView.openMs);
  await settle(page);
  const rate = await displayRate(page, 120);
  console.log(`${label}: page ${(view.bytes / 1e6).toFixed(1)} MB written in ${(view.ms / 1e3).toFixed(2)} s`);
  console.log(
    `  open ${(openMs / 1e3).toFixed(2)} s (ready ${(inPage / 1e3).toFixed(2)} s after navigation): ` +
      `${(openMs / openLimitMs).toFixed(2)} of the ${openLimitMs / 1e3} s limit`,
  );
  console.log(`  display rate ${rate.toFixed(1)} frames/s`);
  for (const [kind, fraction] of [
    ['pan', 1],
    ['pan', 1e-2],
    ['pan', 1e-4],
    ['pan', 1e-7],
    ['zoom', 1],
    ['zoom', 1e-3],
  ]) {
    const r = await motion(page, kind, fraction, 180);
    console.log(
      `  ${kind} at ${fraction === 1 ? 'the whole capture' : fraction + ' of it'}: ${r.fps.toFixed(1)} frames/s, ` +
        `${(r.fps / rate).toFixed(2)} of the display rate; ${r.drawMs.toFixed(2)} ms to draw a frame`,
    );
  }
  await page.close();
}

const browser = await launch(path.join(work, 'profile'));
try {
  const quirks = path.join(capturesDir, 'bus-quirks', 'st_m24c02_powerup_and_reset.sr');
  await measure(browser, 'st_m24c02_powerup_and_reset.sr (15,046,656 samples)', makeView(quirks, 'quirks'));
  const synthetic = path.join(work, 'synthetic.sr');
  execFileSync('python3', [path.join(here, 'synth_capture.py'), synthetic, String(samples)]);
  await measure(browser, `synthetic capture (${samples.toLocaleString('en')} samples)`, makeView(synthetic, 'synthetic'));
} finally {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}
