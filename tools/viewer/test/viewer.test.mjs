// The capture viewer in a real browser: for every shared capture the page opens without an
// error, lists what `korvel decode --json` lists, shows the bytes of a transaction as labels
// when zoomed to it, and draws both lines. Then the interaction: search, keys, cursors,
// export, and hostile names.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  capturesDir,
  decodeJson,
  labels,
  launch,
  makeView,
  openPage,
  run,
  settle,
  sharedCaptures,
  tempDir,
} from './harness.mjs';

const work = tempDir('korvel-view-test-');
// Screenshots are kept where $KORVEL_VIEW_SHOTS points, for a person to look at.
const shots = process.env.KORVEL_VIEW_SHOTS || path.join(work, 'shots');
fs.mkdirSync(shots, { recursive: true });
let browser;

before(async () => {
  browser = await launch(path.join(work, 'profile'));
});
after(async () => {
  await browser?.close();
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 3 });
});

// korvel decode --json streams its results as one list of events in time order.
function segmentsOf(json) {
  const bus = json.bus || json;
  assert.ok(Array.isArray(bus.events), 'korvel decode --json has an events array');
  return { segments: bus.events.filter((e) => e.type === 'segment'), timing: bus.timing };
}

// Every field both sides have must agree; the ones the decode command names must be there.
function assertSameSegments(viewSegments, decodeSegments, where) {
  assert.equal(viewSegments.length, decodeSegments.length, where + ': segment count');
  for (let s = 0; s < decodeSegments.length; s++) {
    const want = decodeSegments[s];
    const got = viewSegments[s];
    for (const key of ['start', 'end', 'repeated_start', 'address', 'read']) {
      if (key in want) assert.deepEqual(got[key], want[key], `${where}: segment ${s} ${key}`);
    }
    assert.equal(got.bytes.length, want.bytes.length, `${where}: segment ${s} byte count`);
    want.bytes.forEach((b, i) => {
      for (const key of ['time', 'value', 'ack']) {
        if (key in b) assert.deepEqual(got.bytes[i][key], b[key], `${where}: segment ${s} byte ${i} ${key}`);
      }
    });
  }
}

// Labels of one lane must not overlap.
function assertNoOverlap(items, where) {
  const byKind = new Map();
  for (const l of items) {
    if (!Number.isFinite(l.left) || !Number.isFinite(l.width)) continue;
    if (!byKind.has(l.kind)) byKind.set(l.kind, []);
    byKind.get(l.kind).push(l);
  }
  for (const [kind, list] of byKind) {
    list.sort((a, b) => a.left - b.left);
    for (let i = 1; i < list.length; i++) {
      assert.ok(
        list[i].left >= list[i - 1].left + list[i - 1].width - 0.5,
        `${where}: ${kind} labels "${list[i - 1].text}" and "${list[i].text}" overlap`,
      );
    }
  }
}

// Counts the pixels of the screenshot, inside one lane, that are not the page's background.
async function inkInLanes(page, png) {
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const box = document.getElementById('view').getBoundingClientRect();
    const lanes = window.korvelView.lanes();
    const out = {};
    for (const id of ['scl', 'sda']) {
      const lane = lanes[id];
      const x = Math.round(box.left + window.korvelView.gutter + 2);
      const y = Math.round(box.top + lane.y + 2);
      const pixels = ctx.getImageData(x, y, Math.round(box.width - window.korvelView.gutter - 4), lane.h - 4).data;
      let ink = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        if (pixels[i] + pixels[i + 1] + pixels[i + 2] < 450) ink++;
      }
      out[id] = ink;
    }
    return out;
  }, png.toString('base64'));
}

describe('every shared capture', () => {
  for (const name of sharedCaptures) {
    for (const ext of ['.sr', '.csv']) {
      const capture = path.join(capturesDir, name + ext);
      const label = path.basename(name) + ext;
      test(label, async () => {
        const file = makeView(capture, path.join(work, path.basename(name) + ext.slice(1) + '.html'), ['--timing']);
        const { page, problems } = await openPage(browser, file);
        try {
          assert.deepEqual(problems, [], label + ': console and page errors');
          // The list is the decode command's.
          const decoded = segmentsOf(decodeJson(capture));
          const segments = await page.evaluate(() => window.korvelView.segments());
          assertSameSegments(segments, decoded.segments, label);
          if (decoded.bus_errors) {
            const errors = await page.evaluate(() => window.korvelView.busErrors());
            assert.deepEqual(errors.map((e) => [e.time, e.kind, e.bits]), decoded.bus_errors.map((e) => [e.time, e.kind, e.bits]));
          }
          const rows = await page.$$eval('#list .row', (r) => r.map((x) => [Number(x.dataset.segment), x.textContent]));
          assert.ok(rows.length > 0 || segments.length === 0, label + ': rows drawn');
          for (const [s, text] of rows) {
            assert.equal(text, await page.evaluate((k) => window.korvelView.rowText(k), s));
          }

          // The whole capture: both lines drawn, no label over another.
          await settle(page);
          assertNoOverlap(await labels(page), label + ' whole');
          const png = await page.screenshot({ type: 'png' });
          fs.writeFileSync(path.join(shots, path.basename(name) + ext.slice(1) + '.png'), png);
          const ink = await inkInLanes(page, png);
          assert.ok(ink.scl > 200 && ink.sda > 200, `${label}: traces drawn (${JSON.stringify(ink)})`);

          // Zoomed to the transaction with the most bytes: its bytes as labels, in order.
          if (segments.length === 0) return;
          let chosen = 0;
          segments.forEach((seg, s) => {
            if (seg.bytes.length > segments[chosen].bytes.length) chosen = s;
          });
          await page.evaluate((s) => window.korvelView.scrollListTo(s), chosen);
          await page.click(`#list .row[data-segment="${chosen}"]`);
          await settle(page);
          assert.equal(await page.$eval('#list .row.selected', (r) => Number(r.dataset.segment)), chosen);
          assertNoOverlap(await labels(page), label + ' transaction');
          const want = segments[chosen].bytes;
          const seen = new Map();
          const collect = async () => {
            for (const l of await labels(page, 'byte')) {
              if (l.segment === chosen) seen.set(l.index, l);
            }
          };
          await collect();
          // Too many bytes for one screen: closer, six bytes at a time.
          const byteSpan = want.length > 1 ? (want[want.length - 1].time - want[0].time) / (want.length - 1) : 1e-4;
          for (let i = 0; i < want.length; i++) {
            if (seen.has(i)) continue;
            const from = want[i].time - byteSpan / 2;
            await page.evaluate((a, b) => window.korvelView.setView(a, b), from, from + 6 * byteSpan);
            await settle(page);
            await collect();
            assertNoOverlap(await labels(page), `${label} byte ${i}`);
          }
          want.forEach((b, i) => {
            const l = seen.get(i);
            assert.ok(l, `${label}: byte ${i} of segment ${chosen} shown as a label`);
            assert.equal(l.value, b.value.toString(16).padStart(2, '0'), `${label}: byte ${i} value`);
            assert.equal(l.ack, b.ack ? 'ACK' : 'NACK');
            assert.ok(l.text.length > 0);
          });
          await page.evaluate((s) => {
            const m = window.korvelView.segments()[s];
            const first = m.bytes[0];
            const bit = first ? (m.bytes[1] ? (m.bytes[1].time - first.time) / 9 : 1e-5) : 1e-5;
            window.korvelView.setView(first ? first.time - bit : m.start, first ? first.time + 10 * bit : m.start + 1e-5);
          }, chosen);
          await settle(page);
          // Down to single bits: the first byte's eight bits and its acknowledge.
          const bits = (await labels(page, 'bit')).filter((l) => l.segment === chosen).slice(0, 9);
          const first = want[0];
          const expected = [...first.value.toString(2).padStart(8, '0')].concat(first.ack ? 'A' : 'N');
          assert.deepEqual(bits.map((b) => b.text), expected, label + ': the bits of the first byte');
        } finally {
          await page.close();
        }
      });
    }
  }
});

describe('interaction', () => {
  let page;
  let problems;
  const capture = path.join(capturesDir, 'ds3231_ex1.sr');
  before(async () => {
    const file = makeView(capture, path.join(work, 'interaction.html'), ['--timing']);
    ({ page, problems } = await openPage(browser, file));
  });
  after(async () => {
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('search by address and by bytes filters the list and marks the matches', async () => {
    const segments = await page.evaluate(() => window.korvelView.segments());
    const cases = [
      { query: 'a:0x50', match: (s) => s.address === 0x50 },
      { query: '68', match: (s) => s.address === 0x68 || s.bytes.slice(1).some((b) => b.value === 0x68) },
      { query: 'b:d0 0e', match: (s) => s.bytes.slice(1).some((b, i, a) => b.value === 0xd0 && a[i + 1]?.value === 0x0e) },
      { query: 'b:77', match: () => false },
    ];
    for (const c of cases) {
      await page.$eval('#search', (el) => (el.value = ''));
      await page.type('#search', c.query);
      await settle(page);
      const want = segments.map((s, i) => (c.match(s) ? i : -1)).filter((i) => i >= 0);
      const rows = await page.$$eval('#list .row', (r) => r.map((x) => Number(x.dataset.segment)));
      assert.deepEqual(rows, want.slice(0, rows.length), c.query);
      assert.equal(await page.$eval('#search-count', (e) => e.textContent), want.length + (want.length === 1 ? ' match' : ' matches'), c.query);
    }
    await page.$eval('#search', (el) => (el.value = ''));
    await page.type('#search', 'zz');
    assert.equal(await page.$eval('#search-count', (e) => e.textContent), 'not hex');
    await page.keyboard.press('Escape');
    assert.equal(await page.$$eval('#list .row', (r) => r.length) > 10, true);
  });

  test('keys step through the transactions and zoom', async () => {
    await page.focus('#view');
    await page.keyboard.press('0');
    await settle(page);
    const whole = await page.evaluate(() => window.korvelView.view());
    const starts = await page.evaluate(() => window.korvelView.segments().filter((s) => !s.repeated_start).map((s) => s.start));
    const selected = () => page.$eval('#list .row.selected', (r) => Number(r.dataset.segment));
    await page.keyboard.press('n');
    await settle(page);
    const first = await selected();
    await page.keyboard.press('n');
    await settle(page);
    const second = await selected();
    const segments = await page.evaluate(() => window.korvelView.segments());
    assert.equal(segments[second].start, starts[starts.indexOf(segments[first].start) + 1], 'n goes to the next transaction');
    await page.keyboard.press('p');
    await settle(page);
    assert.equal(await selected(), first, 'p goes back');
    const view = await page.evaluate(() => window.korvelView.view());
    assert.ok(view.t1 - view.t0 < (whole.t1 - whole.t0) / 2, 'a transaction fills the view');
    await page.keyboard.press('-');
    await settle(page);
    const out = await page.evaluate(() => window.korvelView.view());
    assert.ok(Math.abs((out.t1 - out.t0) / (view.t1 - view.t0) - 2) < 1e-6, 'minus zooms out by two');
    const timing = await page.$eval('#timing', (e) => e.textContent);
    assert.match(timing, /Timing of transaction \d+ of \d+/);
    assert.match(timing, /tLOW/);
  });

  test('the wheel zooms at the pointer and a drag pans', async () => {
    await page.keyboard.press('0');
    await settle(page);
    const box = await page.$eval('#view', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const x = box.x + box.w * 0.7;
    const y = box.y + box.h * 0.6;
    await page.mouse.move(x, y);
    const before = await page.evaluate((px) => window.korvelView.viewer.timeAt(px), x);
    await page.mouse.wheel({ deltaY: -400 });
    await settle(page);
    const after1 = await page.evaluate((px) => window.korvelView.viewer.timeAt(px), x);
    const zoomed = await page.evaluate(() => window.korvelView.view());
    assert.ok(Math.abs(after1 - before) < (zoomed.t1 - zoomed.t0) * 1e-3, 'the time under the pointer stays');
    await page.mouse.down();
    await page.mouse.move(x - 200, y, { steps: 5 });
    await page.mouse.up();
    await settle(page);
    const panned = await page.evaluate(() => window.korvelView.view());
    const perPixel = (zoomed.t1 - zoomed.t0) / (box.w - 56);
    assert.ok(Math.abs(panned.t0 - zoomed.t0 - 200 * perPixel) < 2 * perPixel, 'the drag moved the view by its pixels');
  });

  test('a cursor pair shows the time between them and its frequency', async () => {
    await page.evaluate(() => window.korvelView.setView(0.000100, 0.000200));
    const box = await page.$eval('#view', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const lanes = await page.evaluate(() => window.korvelView.lanes());
    const y = box.y + lanes.scl.y + lanes.scl.h / 2;
    const xAt = (t) => box.x + 56 + ((t - 0.0001) / 0.0001) * (box.w - 56);
    await page.mouse.click(xAt(0.00012), y);
    await page.keyboard.down('Shift');
    await page.mouse.click(xAt(0.00017), y);
    await page.keyboard.up('Shift');
    await settle(page);
    const status = await page.$eval('#status-cursors', (e) => e.textContent);
    const m = /Δt ([0-9.]+) µs\s+1\/Δt ([0-9.]+) kHz/.exec(status);
    assert.ok(m, status);
    assert.ok(Math.abs(Number(m[1]) - 50) < 0.2, status);
    assert.ok(Math.abs(Number(m[2]) - 20) < 0.1, status);
    assert.deepEqual((await labels(page, 'cursor')).map((l) => l.text), ['A', 'B']);
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await page.$eval('#status-cursors', (e) => e.textContent), '');
  });

  test('the view exports as SVG and PNG, and prints, with its labels', async () => {
    await page.evaluate(() => window.korvelView.setView(0.000030, 0.000130));
    await settle(page);
    const result = await page.evaluate(() => {
      const svg = window.korvelView.svg();
      const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
      return {
        error: doc.getElementsByTagName('parsererror').length,
        texts: [...doc.getElementsByTagName('text')].map((t) => t.textContent),
        paths: doc.getElementsByTagName('path').length,
      };
    });
    assert.equal(result.error, 0);
    assert.ok(result.paths > 4);
    const shown = (await labels(page, 'byte')).map((l) => l.text);
    assert.ok(shown.length > 0);
    for (const text of shown) assert.ok(result.texts.includes(text), 'the SVG holds ' + text);
    // Printed, the page shows the same picture in place of the canvas.
    await page.emulateMediaType('print');
    await page.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
    const printed = await page.$$eval('#print-view svg text', (t) => t.map((x) => x.textContent));
    await page.emulateMediaType(null);
    for (const text of shown) assert.ok(printed.includes(text), 'the printed view holds ' + text);
    // The buttons save both files.
    const saved = tempDir('korvel-view-saved-');
    const session = await browser.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: saved });
    await page.click('#export-svg');
    await page.click('#export-png');
    const want = ['ds3231_ex1.sr-view.png', 'ds3231_ex1.sr-view.svg'];
    for (let k = 0; k < 100 && fs.readdirSync(saved).sort().join() !== want.join(); k++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(fs.readdirSync(saved).sort(), want);
    assert.match(fs.readFileSync(path.join(saved, want[1]), 'utf8'), /^<svg /);
    assert.deepEqual([...fs.readFileSync(path.join(saved, want[0])).subarray(1, 4)], [0x50, 0x4e, 0x47]);
    fs.rmSync(saved, { recursive: true, force: true });
  });
});

test('timing violations of the judged mode are marked where they happen', async () => {
  const capture = path.join(capturesDir, 'bus-quirks', '24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay.sr');
  const file = makeView(capture, path.join(work, 'violations.html'), ['--timing']);
  const { page, problems } = await openPage(browser, file);
  try {
    const decoded = segmentsOf(JSON.parse(run(['decode', capture, '--timing', '--json'])));
    const meta = await page.evaluate(() => window.korvelView.viewer.m.meta.timing);
    assert.equal(meta.violation_count, decoded.timing.violation_count);
    // A 400 kHz bus is judged against fast mode, whose tLOW it misses.
    assert.equal(await page.$eval('#mode', (e) => e.value), '1');
    const first = await page.evaluate(() => {
      const m = window.korvelView.viewer.m;
      for (let v = 0; v < m.violTime.length; v++) if (m.violModes[v] & 2) return { time: m.violTime[v], p: m.violParam[v] };
      return null;
    });
    assert.ok(first, 'a fast-mode violation');
    await page.evaluate((t) => window.korvelView.setView(t - 20e-6, t + 30e-6), first.time);
    await settle(page);
    const marked = (await labels(page, 'violation')).find((l) => l.time === first.time);
    assert.ok(marked, 'the violation is labelled');
    const x = await page.evaluate((t) => window.korvelView.viewer.xOfTime(t), first.time);
    assert.ok(Math.abs(marked.left - x) < 1, `labelled at ${marked.left}, happened at ${x}`);
    assert.match(marked.text, /^tLOW 1\.00 µs < 1\.30 µs/);
    assert.match(await page.$eval('#timing', (e) => e.textContent), /Violations of fast mode in it/);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

describe('hostile and unusual input', () => {
  test('a file name that is markup stays text', async () => {
    const dir = tempDir('korvel-view-name-');
    // A path holds no "/", so "</script>" cannot be in it; "<!--<script>" and markup can.
    const name = path.join(dir, '<!--<script>x<img src=x onerror="window.pwned=1">&amp;.csv');
    fs.copyFileSync(path.join(capturesDir, 'pca9571_warning.csv'), name);
    const file = makeView(name, path.join(dir, 'page.html'));
    const { page, problems } = await openPage(browser, file);
    assert.deepEqual(problems, []);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$eval('#title', (e) => e.textContent), path.basename(name));
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('an idle bus and a capture without transactions open', async () => {
    const dir = tempDir('korvel-view-idle-');
    const csv = path.join(dir, 'idle.csv');
    fs.writeFileSync(csv, 'time,scl,sda\n' + Array.from({ length: 50 }, (_, i) => `${i * 1e-6},3.3,3.3`).join('\n') + '\n');
    const file = makeView(csv, path.join(dir, 'idle.html'));
    const { page, problems } = await openPage(browser, file);
    assert.deepEqual(problems, []);
    assert.equal(await page.evaluate(() => window.korvelView.segments().length), 0);
    await page.keyboard.press('n');
    await page.keyboard.press('0');
    await settle(page);
    assert.deepEqual(problems, []);
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the instrument capture of monitor i2c --view opens', async () => {
    const dir = tempDir('korvel-view-monitor-');
    const out = path.join(dir, 'bus.html');
    run(['--sim', '--virtual-clock', '-f', 'sfp', 'monitor', 'i2c', '-n', '2000', '--view', out]);
    const { page, problems } = await openPage(browser, out);
    assert.deepEqual(problems, []);
    assert.match(await page.$eval('#summary', (e) => e.textContent), /instrument capture, analog/);
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a file that is not a capture, or a page over its capture, is refused in one line', () => {
    const dir = tempDir('korvel-view-bad-');
    const bad = path.join(dir, 'bad.sr');
    fs.writeFileSync(bad, 'not a zip');
    assert.throws(() => run(['view', bad, '-o', path.join(dir, 'x.html')]), (err) => {
      assert.equal(err.status, 1);
      assert.match(String(err.stderr), /bad\.sr: not a zip archive/);
      return true;
    });
    assert.equal(fs.existsSync(path.join(dir, 'x.html')), false);
    // A capture named like its page is never overwritten by it.
    const csv = path.join(dir, 'bus.html');
    fs.copyFileSync(path.join(capturesDir, 'pca9571_warning.csv'), csv);
    assert.throws(() => run(['view', csv, '-o', csv]), /would overwrite the capture/);
    assert.equal(fs.readFileSync(csv, 'utf8'), fs.readFileSync(path.join(capturesDir, 'pca9571_warning.csv'), 'utf8'));
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
