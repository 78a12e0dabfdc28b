// korvel view: SCL and SDA of one capture with the bus decoder's result on top, drawn on a
// canvas. The page carries the line changes the decoder read (never every sample) and its
// segments, bytes, errors and violations as typed arrays; each frame draws only what is on
// screen, finding it by binary search, with one min/max column per pixel when zoomed out, so
// that the cost of a frame depends on the width of the screen, not on the capture.
'use strict';

(function () {
  // ---------------------------------------------------------------- constants

  const MONO = '12px ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace';
  const MONO_SMALL = '11px ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace';
  const SANS = '12px system-ui, "DejaVu Sans", "Liberation Sans", Arial, sans-serif';

  // Okabe-Ito colours: told apart with every common colour-vision deficiency and in grey
  // print; each meaning also has a shape or a word, so colour is never the only cue.
  const COLOUR = {
    ink: '#1a1a1a',
    muted: '#6b6b6b',
    grid: '#e4e4e4',
    paper: '#ffffff',
    lane: '#f7f7f5',
    scl: '#1a1a1a',
    sda: '#0072b2',
    busy: 'rgba(0, 0, 0, 0.35)',
    address: '#009e73',
    addressFill: 'rgba(0, 158, 115, 0.16)',
    ack: '#0072b2',
    ackFill: 'rgba(86, 180, 233, 0.20)',
    nack: '#d55e00',
    nackFill: 'rgba(230, 159, 0, 0.30)',
    start: '#009e73',
    restart: '#0072b2',
    stop: '#d55e00',
    error: '#cc79a7',
    violation: '#d55e00',
    select: 'rgba(240, 228, 66, 0.35)',
    match: '#000000',
    cursor: '#000000',
  };

  const SEG_REPEATED = 1;
  const SEG_ADDRESS = 2;
  const SEG_TEN_BIT = 4;
  const SEG_READ = 8;
  const END_STOP = 0;
  const END_REPEATED_START = 1;

  const GUTTER = 56; // left margin with the lane names
  const LANES = [
    { id: 'axis', height: 22 },
    { id: 'segments', height: 22, name: 'I2C' },
    { id: 'bytes', height: 24, name: 'bytes' },
    { id: 'conditions', height: 16 },
    { id: 'scl', height: 56, name: 'SCL' },
    { id: 'sda', height: 56, name: 'SDA' },
    { id: 'bits', height: 18, name: 'bits' },
    { id: 'marks', height: 22, name: 'errors' },
  ];

  // ---------------------------------------------------------------- data

  function decodeBase64(text) {
    text = text.replace(/\s+/g, '');
    if (typeof Uint8Array.fromBase64 === 'function') {
      return Uint8Array.fromBase64(text);
    }
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
      out[i] = binary.charCodeAt(i);
    }
    return out;
  }

  const ARRAY_TYPES = {
    u8: Uint8Array,
    u16: Uint16Array,
    u32: Uint32Array,
    f32: Float32Array,
    f64: Float64Array,
  };

  function section(buffer, meta, name) {
    const s = meta.sections[name];
    if (!s) {
      return new Uint8Array(0);
    }
    const Type = ARRAY_TYPES[s[2]];
    return new Type(buffer, s[0], s[1]);
  }

  // One unsigned LEB128 number; exact up to 2^53, which the generator never exceeds.
  function readVarint(bytes, state) {
    let value = 0;
    let scale = 1;
    let b;
    do {
      b = bytes[state.p++];
      value += (b & 0x7f) * scale;
      scale *= 128;
    } while (b & 0x80 && state.p < bytes.length);
    return value;
  }

  // The change stream as the times at which each line toggles.
  function decodeChanges(bytes, count, start, tick) {
    const scl = new Float64Array(count);
    const sda = new Float64Array(count);
    let ns = 0;
    let nd = 0;
    let ticks = 0;
    const state = { p: 0 };
    while (state.p < bytes.length) {
      const v = readVarint(bytes, state);
      const flipped = v % 4;
      ticks += (v - flipped) / 4;
      const t = start + ticks * tick;
      if (flipped & 1) {
        scl[ns++] = t;
      }
      if (flipped & 2) {
        sda[nd++] = t;
      }
    }
    return { scl: scl.subarray(0, ns), sda: sda.subarray(0, nd) };
  }

  // Level points of an analog line, with min/max blocks of 32, 1024, ... points for the
  // columns of a zoomed-out view.
  function decodeLevels(bytes, start, tick, low, step) {
    const times = [];
    const codes = [];
    let ticks = 0;
    const state = { p: 0 };
    while (state.p < bytes.length) {
      ticks += readVarint(bytes, state);
      if (state.p >= bytes.length) {
        break;
      }
      times.push(start + ticks * tick);
      codes.push(bytes[state.p++]);
    }
    const line = {
      times: Float64Array.from(times),
      codes: Uint8Array.from(codes),
      low,
      step,
      blocks: [],
    };
    let size = 1;
    let mins = line.codes;
    let maxs = line.codes;
    while (mins.length > 32) {
      const n = Math.ceil(mins.length / 32);
      const nextMin = new Uint8Array(n);
      const nextMax = new Uint8Array(n);
      for (let b = 0; b < n; b++) {
        let mn = 255;
        let mx = 0;
        const end = Math.min(mins.length, (b + 1) * 32);
        for (let i = b * 32; i < end; i++) {
          if (mins[i] < mn) mn = mins[i];
          if (maxs[i] > mx) mx = maxs[i];
        }
        nextMin[b] = mn;
        nextMax[b] = mx;
      }
      size *= 32;
      line.blocks.push({ size, min: nextMin, max: nextMax });
      mins = nextMin;
      maxs = nextMax;
    }
    return line;
  }

  function loadModel() {
    const meta = JSON.parse(document.getElementById('korvel-meta').textContent);
    const bytes = decodeBase64(document.getElementById('korvel-data').textContent);
    const buffer = bytes.buffer;
    const m = { meta };
    const lines = decodeChanges(section(buffer, meta, 'changes'), meta.change_count, meta.start, meta.tick);
    m.sclToggles = lines.scl;
    m.sdaToggles = lines.sda;
    m.sclInitial = meta.initial_lines & 1;
    m.sdaInitial = (meta.initial_lines >> 1) & 1;
    if (meta.levels) {
      m.levels = [0, 1].map((k) =>
        decodeLevels(section(buffer, meta, 'levels' + k), meta.start, meta.tick, meta.levels.low, meta.levels.step),
      );
    }
    m.segStart = section(buffer, meta, 'seg_start');
    m.segEnd = section(buffer, meta, 'seg_end');
    m.segFlags = section(buffer, meta, 'seg_flags');
    m.segEndKind = section(buffer, meta, 'seg_end_kind');
    m.segAddress = section(buffer, meta, 'seg_address');
    m.segFirstByte = section(buffer, meta, 'seg_first_byte');
    m.byteTime = section(buffer, meta, 'byte_time');
    m.byteAckTime = section(buffer, meta, 'byte_ack_time');
    m.byteValue = section(buffer, meta, 'byte_value');
    m.byteAck = section(buffer, meta, 'byte_ack');
    m.byteStretch = section(buffer, meta, 'byte_stretch');
    m.errTime = section(buffer, meta, 'error_time');
    m.errKind = section(buffer, meta, 'error_kind');
    m.errBits = section(buffer, meta, 'error_bits');
    m.violTime = section(buffer, meta, 'violation_time');
    m.violMeasured = section(buffer, meta, 'violation_measured');
    m.violParam = section(buffer, meta, 'violation_parameter');
    m.violModes = section(buffer, meta, 'violation_modes');
    m.violSpanMax = 0;
    for (let v = 0; v < m.violTime.length; v++) m.violSpanMax = Math.max(m.violSpanMax, violationSpan(m, v));
    m.txFirstSeg = section(buffer, meta, 'tx_first_segment');
    m.txCount = section(buffer, meta, 'tx_count');
    m.txMin = section(buffer, meta, 'tx_min');
    m.txMax = section(buffer, meta, 'tx_max');
    m.segCount = m.segStart.length;
    m.byteCount = m.byteTime.length;
    // The segment of every byte, and running NACK counts for the dense columns.
    m.byteSegment = new Uint32Array(m.byteCount);
    for (let s = 0; s < m.segCount; s++) {
      m.byteSegment.fill(s, m.segFirstByte[s], m.segFirstByte[s + 1]);
    }
    m.nackBefore = new Uint32Array(m.byteCount + 1);
    for (let b = 0; b < m.byteCount; b++) {
      m.nackBefore[b + 1] = m.nackBefore[b] + (m.byteAck[b] ? 0 : 1);
    }
    // A segment's end, as far as a box is drawn: its last acknowledge clock, or the START or
    // STOP that closed it.
    m.segBoxEnd = new Float64Array(m.segCount);
    m.segEndMax = new Float64Array(m.segCount); // running maximum, for the binary searches
    let running = -Infinity;
    for (let s = 0; s < m.segCount; s++) {
      m.segBoxEnd[s] = Math.max(m.segStart[s], m.segEnd[s]);
      running = Math.max(running, m.segBoxEnd[s]);
      m.segEndMax[s] = running;
    }
    // Transactions: a START and its repeated STARTs up to the STOP.
    if (m.txFirstSeg.length > 0) {
      m.txFirst = m.txFirstSeg;
    } else {
      const first = [];
      for (let s = 0; s < m.segCount; s++) {
        if (s === 0 || !(m.segFlags[s] & SEG_REPEATED)) first.push(s);
      }
      first.push(m.segCount);
      m.txFirst = Uint32Array.from(first);
    }
    m.txCountAll = m.txFirst.length - 1;
    m.segTx = new Uint32Array(m.segCount);
    for (let t = 0; t < m.txCountAll; t++) {
      m.segTx.fill(t, m.txFirst[t], m.txFirst[t + 1]);
    }
    m.startTime = meta.start;
    m.endTime = Math.max(meta.end, meta.start + meta.tick);
    return m;
  }

  // ---------------------------------------------------------------- helpers

  // First index in a[lo, hi) with a[i] >= v.
  function lowerBound(a, v, lo = 0, hi = a.length) {
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (a[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // First index in a[lo, hi) with a[i] > v.
  function upperBound(a, v, lo = 0, hi = a.length) {
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (a[mid] <= v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  const UNITS = [
    [1, 's'],
    [1e-3, 'ms'],
    [1e-6, 'µs'],
    [1e-9, 'ns'],
    [1e-12, 'ps'],
  ];

  function unitFor(seconds) {
    const a = Math.abs(seconds);
    for (const u of UNITS) {
      if (a >= u[0] * 0.9999999) return u;
    }
    return UNITS[UNITS.length - 1];
  }

  // A duration in the unit that reads best: "4.70 µs".
  function formatDuration(seconds, digits = 3) {
    if (!isFinite(seconds)) return '–';
    if (seconds === 0) return '0 s';
    const u = unitFor(seconds);
    return (seconds / u[0]).toPrecision(digits) + ' ' + u[1];
  }

  // The same without the space, for tables: "4.70µs".
  function formatShort(seconds) {
    return formatDuration(seconds).replace(' ', '');
  }

  function formatFrequency(hz, digits = 4) {
    if (!isFinite(hz) || hz <= 0) return '–';
    if (hz >= 1e6 * 0.99995) return (hz / 1e6).toPrecision(digits) + ' MHz';
    if (hz >= 1e3 * 0.99995) return (hz / 1e3).toPrecision(digits) + ' kHz';
    return hz.toPrecision(digits) + ' Hz';
  }

  // Times as the decode command prints them: seconds with nine decimals.
  function formatTime(t) {
    return t.toFixed(9);
  }

  function hex2(v) {
    return (v < 16 ? '0' : '') + v.toString(16);
  }

  function addressText(m, s) {
    if (!(m.segFlags[s] & SEG_ADDRESS)) return '(no address)';
    const a = m.segAddress[s];
    const text = m.segFlags[s] & SEG_TEN_BIT ? '0x' + a.toString(16).padStart(3, '0') : '0x' + hex2(a);
    return text + (m.segFlags[s] & SEG_READ ? ' R' : ' W');
  }

  function endText(m, s) {
    const e = m.segEndKind[s];
    return e === END_STOP ? 'P' : e === END_REPEATED_START ? 'Sr' : '(capture ends)';
  }

  // One segment as `korvel decode` prints it.
  function segmentText(m, s) {
    let line = formatTime(m.segStart[s]) + '  ' + (m.segFlags[s] & SEG_REPEATED ? 'Sr' : 'S ') + ' ';
    line += addressText(m, s) + ' |';
    for (let b = m.segFirstByte[s]; b < m.segFirstByte[s + 1]; b++) {
      line += ' ' + hex2(m.byteValue[b]) + (m.byteAck[b] ? ' ACK' : ' NACK');
    }
    return line + '  ' + endText(m, s);
  }

  function isAddressByte(m, b) {
    const s = m.byteSegment[b];
    if (!(m.segFlags[s] & SEG_ADDRESS)) return false;
    const index = b - m.segFirstByte[s];
    const addressBytes = m.segFlags[s] & SEG_TEN_BIT && !(m.segFlags[s] & SEG_READ) && m.segFirstByte[s + 1] - m.segFirstByte[s] >= 2 ? 2 : 1;
    return index < addressBytes;
  }

  // ---------------------------------------------------------------- drawing

  // Label texts from the longest to the shortest; the longest that fits is drawn.
  function byteLabels(m, b) {
    const ack = m.byteAck[b] ? 'ACK' : 'NACK';
    const v = hex2(m.byteValue[b]);
    if (isAddressByte(m, b)) {
      const s = m.byteSegment[b];
      const addr = addressText(m, s);
      return [addr + ' ' + ack, addr, addr.replace('0x', ''), v];
    }
    return ['0x' + v + ' ' + ack, v + ' ' + ack[0], v];
  }

  function segmentLabels(m, s) {
    const n = m.segFirstByte[s + 1] - m.segFirstByte[s];
    const addr = addressText(m, s);
    const data = n - (m.segFlags[s] & SEG_ADDRESS ? 1 : 0);
    return [addr + ' · ' + data + (data === 1 ? ' byte' : ' bytes'), addr, addr.replace('0x', '').replace(' ', '')];
  }

  function violationLabels(m, v, mode) {
    const names = m.meta.parameter_names;
    const p = m.violParam[v];
    const measured = p === 0 ? formatFrequency(m.violMeasured[v]) : formatDuration(m.violMeasured[v]);
    const limit = m.meta.limits[p][mode];
    const limitText = p === 0 ? formatFrequency(limit) : formatDuration(limit);
    const rel = p === 0 ? ' > ' : ' < ';
    return [names[p] + ' ' + measured + rel + limitText, names[p] + ' ' + measured, names[p], '!'];
  }

  // The measured interval of a violation: the duration itself, or one clock period.
  function violationSpan(m, v) {
    const measured = m.violMeasured[v];
    const span = m.violParam[v] === 0 ? 1 / measured : measured;
    return isFinite(span) && span > 0 ? span : 0;
  }

  function errorLabels(m, e) {
    const name = m.meta.error_names[m.errKind[e]] || 'bus error';
    const bits = m.errBits[e];
    return [name + ' (' + bits + (bits === 1 ? ' bit)' : ' bits)'), name, '!'];
  }

  // Canvas and SVG draw through the same calls; SvgPainter records them as elements.
  class SvgPainter {
    constructor(width, height, measure) {
      this.width = width;
      this.height = height;
      this.parts = [];
      this.path = '';
      this.dash = [];
      this.measure = measure;
      this.fillStyle = '#000';
      this.strokeStyle = '#000';
      this.lineWidth = 1;
      this.font = MONO;
      this.textAlign = 'left';
      this.textBaseline = 'alphabetic';
    }
    static escape(text) {
      return String(text).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
    }
    beginPath() {
      this.path = '';
    }
    moveTo(x, y) {
      this.path += 'M' + x.toFixed(2) + ' ' + y.toFixed(2);
    }
    lineTo(x, y) {
      this.path += 'L' + x.toFixed(2) + ' ' + y.toFixed(2);
    }
    setLineDash(d) {
      this.dash = d;
    }
    stroke() {
      if (!this.path) return;
      const dash = this.dash.length ? ' stroke-dasharray="' + this.dash.join(' ') + '"' : '';
      this.parts.push('<path d="' + this.path + '" fill="none" stroke="' + this.strokeStyle + '" stroke-width="' + this.lineWidth + '"' + dash + '/>');
    }
    fillRect(x, y, w, h) {
      this.parts.push('<rect x="' + x.toFixed(2) + '" y="' + y.toFixed(2) + '" width="' + w.toFixed(2) + '" height="' + h.toFixed(2) + '" fill="' + this.fillStyle + '"/>');
    }
    strokeRect(x, y, w, h) {
      const dash = this.dash.length ? ' stroke-dasharray="' + this.dash.join(' ') + '"' : '';
      this.parts.push('<rect x="' + x.toFixed(2) + '" y="' + y.toFixed(2) + '" width="' + w.toFixed(2) + '" height="' + h.toFixed(2) + '" fill="none" stroke="' + this.strokeStyle + '" stroke-width="' + this.lineWidth + '"' + dash + '/>');
    }
    fillText(text, x, y) {
      const anchor = this.textAlign === 'center' ? 'middle' : this.textAlign === 'right' ? 'end' : 'start';
      const baseline = this.textBaseline === 'middle' ? ' dominant-baseline="central"' : '';
      const family = this.font.replace(/^[0-9]+px /, '').replace(/"/g, "'");
      const size = parseInt(this.font, 10);
      this.parts.push('<text x="' + x.toFixed(2) + '" y="' + y.toFixed(2) + '" font-family="' + family + '" font-size="' + size + '" fill="' + this.fillStyle + '" text-anchor="' + anchor + '"' + baseline + '>' + SvgPainter.escape(text) + '</text>');
    }
    measureText(text) {
      return this.measure(text, this.font);
    }
    save() {}
    restore() {}
    toString() {
      return '<svg xmlns="http://www.w3.org/2000/svg" width="' + this.width + '" height="' + this.height + '" viewBox="0 0 ' + this.width + ' ' + this.height + '"><rect width="100%" height="100%" fill="#ffffff"/>' + this.parts.join('') + '</svg>';
    }
  }

  class Renderer {
    constructor(model) {
      this.m = model;
      this.charWidth = {};
      const probe = document.createElement('canvas').getContext('2d');
      this.probe = probe;
    }

    textWidth(text, font) {
      let w = this.charWidth[font];
      if (w === undefined) {
        this.probe.font = font;
        w = this.probe.measureText('0123456789abcdef').width / 16;
        this.charWidth[font] = w;
      }
      return w * text.length;
    }

    layout(height) {
      const lanes = {};
      const fixed = LANES.reduce((sum, l) => sum + l.height, 0);
      // The traces take what height there is beyond the fixed lanes.
      const extra = Math.max(0, height - fixed);
      let y = 0;
      for (const l of LANES) {
        let h = l.height;
        if (l.id === 'scl' || l.id === 'sda') h += Math.min(140, Math.floor(extra / 2));
        lanes[l.id] = { y, h, name: l.name };
        y += h;
      }
      return lanes;
    }

    // Draws the view [t0, t1] into `ctx` of `width` x `height` CSS pixels and returns the
    // labels it drew, each with its kind, text and time.
    draw(ctx, width, height, state) {
      const labels = [];
      const lanes = this.layout(height);
      const plotWidth = Math.max(1, width - GUTTER);
      const t0 = state.t0;
      const perPixel = (state.t1 - state.t0) / plotWidth;
      const xOf = (t) => GUTTER + (t - t0) / perPixel;
      const frame = { ctx, width, height, lanes, t0, t1: state.t1, perPixel, plotWidth, xOf, labels, state };

      ctx.fillStyle = COLOUR.paper;
      ctx.fillRect(0, 0, width, height);
      for (const id of ['segments', 'bytes', 'bits', 'marks']) {
        ctx.fillStyle = COLOUR.lane;
        ctx.fillRect(GUTTER, lanes[id].y + 1, plotWidth, lanes[id].h - 2);
      }
      this.drawSelection(frame);
      this.drawAxis(frame);
      this.drawConditions(frame);
      this.drawLine(frame, lanes.scl, 0);
      this.drawLine(frame, lanes.sda, 1);
      this.drawSegments(frame);
      this.drawBytes(frame);
      this.drawBits(frame);
      this.drawMarks(frame);
      this.drawCursors(frame);
      this.drawGutter(frame);
      return labels;
    }

    drawGutter(f) {
      const ctx = f.ctx;
      ctx.fillStyle = COLOUR.paper;
      ctx.fillRect(0, 0, GUTTER - 1, f.height);
      ctx.fillStyle = COLOUR.ink;
      ctx.font = SANS;
      ctx.textAlign = 'left';
      ctx.textBaseline = 'middle';
      for (const id of Object.keys(f.lanes)) {
        const lane = f.lanes[id];
        if (lane.name) ctx.fillText(lane.name, 6, lane.y + lane.h / 2);
      }
      if (this.m.levels) {
        ctx.fillStyle = COLOUR.muted;
        ctx.font = MONO_SMALL;
        for (const id of ['scl', 'sda']) {
          const lane = f.lanes[id];
          const lv = this.m.levels[0];
          ctx.fillText((lv.low + 255 * lv.step).toFixed(2) + ' V', 6, lane.y + 10);
          ctx.fillText(lv.low.toFixed(2) + ' V', 6, lane.y + lane.h - 9);
        }
      }
      ctx.strokeStyle = COLOUR.grid;
      ctx.lineWidth = 1;
      ctx.setLineDash([]);
      ctx.beginPath();
      ctx.moveTo(GUTTER - 0.5, 0);
      ctx.lineTo(GUTTER - 0.5, f.height);
      ctx.stroke();
    }

    // Axis ticks at round steps (1, 2, 5 times a power of ten) with their unit.
    drawAxis(f) {
      const ctx = f.ctx;
      const span = f.t1 - f.t0;
      const raw = (span * 110) / f.plotWidth;
      const power = Math.pow(10, Math.floor(Math.log10(raw)));
      const step = [1, 2, 5, 10].map((k) => k * power).find((s) => s >= raw) || 10 * power;
      const unit = unitFor(step);
      const decimals = Math.max(0, Math.ceil(-Math.log10(step / unit[0]) - 1e-9));
      const first = Math.ceil(f.t0 / step);
      const last = Math.floor(f.t1 / step);
      const lane = f.lanes.axis;
      ctx.font = MONO_SMALL;
      ctx.textBaseline = 'middle';
      ctx.textAlign = 'center';
      ctx.lineWidth = 1;
      ctx.setLineDash([]);
      ctx.strokeStyle = COLOUR.grid;
      ctx.beginPath();
      let right = -Infinity;
      const texts = [];
      for (let k = first; k <= last && k - first < 400; k++) {
        const t = k * step;
        const x = Math.round(f.xOf(t)) + 0.5;
        ctx.moveTo(x, lane.y + lane.h - 4);
        ctx.lineTo(x, f.height);
        const text = (t / unit[0]).toFixed(decimals) + ' ' + unit[1];
        const w = this.textWidth(text, MONO_SMALL);
        if (x - w / 2 > right + 8 && x - w / 2 > GUTTER && x + w / 2 < f.width) {
          texts.push([text, x, t]);
          right = x + w / 2;
        }
      }
      ctx.stroke();
      ctx.fillStyle = COLOUR.muted;
      for (const [text, x, t] of texts) {
        ctx.fillText(text, x, lane.y + lane.h / 2 - 1);
        const w = this.textWidth(text, MONO_SMALL);
        f.labels.push({ kind: 'axis', text, time: t, left: x - w / 2, width: w });
      }
    }

    drawSelection(f) {
      const s = f.state.selected;
      if (s === null || s === undefined || s >= this.m.segCount) return;
      const m = this.m;
      const tx = m.segTx[s];
      const a = m.segStart[m.txFirst[tx]];
      const b = m.segBoxEnd[m.txFirst[tx + 1] - 1];
      const x0 = Math.max(GUTTER, f.xOf(a));
      const x1 = Math.min(f.width, f.xOf(b));
      if (x1 < GUTTER || x0 > f.width) return;
      f.ctx.fillStyle = COLOUR.select;
      f.ctx.fillRect(x0, 0, Math.max(2, x1 - x0), f.height);
    }

    // A digital line: per pixel column, the toggles inside it are counted by binary search;
    // one toggle is drawn as an edge where it happens, several as a bar from low to high. The
    // line is drawn as axis-aligned rectangles, which rasterise far faster than a stroked path
    // of thousands of edges.
    drawDigital(f, lane, toggles, initial) {
      const ctx = f.ctx;
      const yHigh = lane.y + 8;
      const yLow = lane.y + lane.h - 8;
      const thick = 1.5;
      const yOf = (level) => (level ? yHigh : yLow) - thick / 2;
      let i = lowerBound(toggles, f.t0);
      let level = initial ^ (i & 1);
      const end = Math.min(f.width, f.xOf(this.m.endTime));
      const begin = Math.max(GUTTER, f.xOf(this.m.startTime));
      if (end <= begin) return;
      ctx.fillStyle = lane.colour;
      let col = Math.floor(begin - GUTTER);
      let run = begin;
      const columns = Math.ceil(end - GUTTER);
      const busy = [];
      while (col < columns) {
        const tb = f.t0 + (col + 1) * f.perPixel;
        const j = lowerBound(toggles, tb, i);
        if (j === i) {
          // No toggle in this column: go straight to the column of the next one.
          if (i >= toggles.length) break;
          const next = Math.floor((toggles[i] - f.t0) / f.perPixel);
          col = Math.max(col + 1, next);
          continue;
        }
        if (j - i === 1) {
          const x = f.xOf(toggles[i]);
          ctx.fillRect(run, yOf(level), x - run + thick / 2, thick);
          ctx.fillRect(x - thick / 2, yHigh - thick / 2, thick, yLow - yHigh + thick);
          level ^= 1;
          run = x;
        } else {
          const x = GUTTER + col;
          ctx.fillRect(run, yOf(level), Math.max(0, x - run), thick);
          level ^= (j - i) & 1;
          busy.push(x);
          run = x + 1;
        }
        i = j;
        col++;
      }
      if (end > run) ctx.fillRect(run, yOf(level), end - run, thick);
      // Busy columns in runs, as filled blocks between the levels.
      ctx.fillStyle = COLOUR.busy;
      for (let k = 0; k < busy.length; ) {
        let n = 1;
        while (k + n < busy.length && busy[k + n] === busy[k] + n) n++;
        ctx.fillRect(busy[k], yHigh, n + 0.5, yLow - yHigh);
        k += n;
      }
    }

    // An analog line: the level points as a polyline when few are on screen, else the
    // min/max of each pixel column.
    drawAnalog(f, lane, line) {
      const ctx = f.ctx;
      const top = lane.y + 6;
      const bottom = lane.y + lane.h - 6;
      const yOf = (code) => bottom - (code / 255) * (bottom - top);
      const times = line.times;
      const a = Math.max(0, lowerBound(times, f.t0) - 1);
      const b = Math.min(times.length, upperBound(times, f.t1) + 1);
      ctx.strokeStyle = lane.colour;
      ctx.lineWidth = 1.25;
      ctx.setLineDash([]);
      ctx.beginPath();
      if (b - a <= 3 * f.plotWidth) {
        for (let i = a; i < b; i++) {
          const x = f.xOf(times[i]);
          if (i === a) ctx.moveTo(x, yOf(line.codes[i]));
          else ctx.lineTo(x, yOf(line.codes[i]));
        }
        ctx.stroke();
        return;
      }
      let i = a;
      let first = true;
      for (let col = 0; col < f.plotWidth && i < b; col++) {
        const tb = f.t0 + (col + 1) * f.perPixel;
        const j = lowerBound(times, tb, i, b);
        if (j === i) continue;
        const [mn, mx] = this.rangeMinMax(line, i, j);
        const x = GUTTER + col + 0.5;
        if (first) {
          ctx.moveTo(x, yOf(mx));
          first = false;
        } else {
          ctx.lineTo(x, yOf(mx));
        }
        ctx.lineTo(x, yOf(mn));
        i = j;
      }
      ctx.stroke();
    }

    rangeMinMax(line, a, b) {
      let mn = 255;
      let mx = 0;
      const blocks = line.blocks;
      while (a < b) {
        let k = blocks.length - 1;
        while (k >= 0 && (a % blocks[k].size !== 0 || a + blocks[k].size > b)) k--;
        if (k < 0) {
          const c = line.codes[a];
          if (c < mn) mn = c;
          if (c > mx) mx = c;
          a++;
        } else {
          const idx = a / blocks[k].size;
          if (blocks[k].min[idx] < mn) mn = blocks[k].min[idx];
          if (blocks[k].max[idx] > mx) mx = blocks[k].max[idx];
          a += blocks[k].size;
        }
      }
      return [mn, mx];
    }

    drawLine(f, lane, which) {
      lane.colour = which === 0 ? COLOUR.scl : COLOUR.sda;
      f.ctx.strokeStyle = COLOUR.grid;
      f.ctx.lineWidth = 1;
      f.ctx.setLineDash([]);
      f.ctx.beginPath();
      f.ctx.moveTo(GUTTER, lane.y + lane.h - 0.5);
      f.ctx.lineTo(f.width, lane.y + lane.h - 0.5);
      f.ctx.stroke();
      if (this.m.levels) {
        this.drawAnalog(f, lane, this.m.levels[which]);
      } else if (which === 0) {
        this.drawDigital(f, lane, this.m.sclToggles, this.m.sclInitial);
      } else {
        this.drawDigital(f, lane, this.m.sdaToggles, this.m.sdaInitial);
      }
    }

    // Indices [a, b) of the segments that overlap the view.
    visibleSegments(f) {
      const m = this.m;
      return [lowerBound(m.segEndMax, f.t0), upperBound(m.segStart, f.t1)];
    }

    placeLabel(f, lane, kind, candidates, x0, x1, extra) {
      // The longest text that fits between x0 and x1 (clipped to the screen), centred.
      const left = Math.max(x0, GUTTER);
      const right = Math.min(x1, f.width);
      const room = right - left - 4;
      for (const text of candidates) {
        const w = this.textWidth(text, MONO);
        if (w <= room) {
          f.ctx.fillText(text, (left + right) / 2, lane.y + lane.h / 2);
          f.labels.push(Object.assign({ kind, text, left: (left + right) / 2 - w / 2, width: w }, extra));
          return true;
        }
      }
      return false;
    }

    drawSegments(f) {
      const m = this.m;
      const ctx = f.ctx;
      const lane = f.lanes.segments;
      const [a, b] = this.visibleSegments(f);
      ctx.font = MONO;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.setLineDash([]);
      ctx.lineWidth = 1;
      if (b - a > f.plotWidth / 3) {
        this.drawDenseSegments(f, lane, a, b);
        return;
      }
      for (let s = a; s < b; s++) {
        const x0 = f.xOf(m.segStart[s]);
        const x1 = f.xOf(m.segBoxEnd[s]);
        const w = Math.max(1, x1 - x0);
        ctx.fillStyle = m.segFlags[s] & SEG_READ ? COLOUR.ackFill : COLOUR.addressFill;
        ctx.fillRect(x0, lane.y + 3, w, lane.h - 6);
        ctx.strokeStyle = m.segFlags[s] & SEG_READ ? COLOUR.ack : COLOUR.address;
        ctx.strokeRect(x0 + 0.5, lane.y + 3.5, Math.max(0, w - 1), lane.h - 7);
        if (f.state.matches && f.state.matches.has(s)) {
          ctx.strokeStyle = COLOUR.match;
          ctx.lineWidth = 2;
          ctx.strokeRect(x0 + 1, lane.y + 2, Math.max(0, w - 2), lane.h - 4);
          ctx.lineWidth = 1;
        }
        ctx.fillStyle = COLOUR.ink;
        this.placeLabel(f, lane, 'segment', segmentLabels(m, s), x0, x1, { segment: s, time: m.segStart[s] });
      }
    }

    drawDenseSegments(f, lane, a, b) {
      const m = this.m;
      const ctx = f.ctx;
      ctx.fillStyle = COLOUR.busy;
      let s = a;
      for (let col = 0; col < f.plotWidth && s < b; col++) {
        const ta = f.t0 + col * f.perPixel;
        const tb = ta + f.perPixel;
        // Segments are in time order and rarely overlap: skip those that ended before.
        while (s < b && m.segBoxEnd[s] < ta) s++;
        if (s < b && m.segStart[s] < tb) {
          ctx.fillRect(GUTTER + col, lane.y + 5, 1, lane.h - 10);
        } else if (s < b) {
          col = Math.max(col, Math.floor((m.segStart[s] - f.t0) / f.perPixel) - 1);
        }
      }
    }

    drawBytes(f) {
      const m = this.m;
      const ctx = f.ctx;
      const lane = f.lanes.bytes;
      const a = lowerBound(m.byteAckTime, f.t0);
      const b = upperBound(m.byteTime, f.t1);
      ctx.font = MONO;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.lineWidth = 1;
      if (b - a > f.plotWidth / 3) {
        // Dense: one column per pixel, NACK where any byte in it was not acknowledged.
        let i = a;
        for (let col = 0; col < f.plotWidth && i < b; col++) {
          const ta = f.t0 + col * f.perPixel;
          const tb = ta + f.perPixel;
          const j = lowerBound(m.byteTime, tb, i, b);
          while (i < j && m.byteAckTime[i] < ta) i++;
          if (i < j) {
            // Acknowledged bytes above, a NACK mark below when any byte of the column had one.
            ctx.fillStyle = COLOUR.ack;
            ctx.fillRect(GUTTER + col, lane.y + 4, 1, (lane.h - 8) / 2);
            if (m.nackBefore[j] - m.nackBefore[i] > 0) {
              ctx.fillStyle = COLOUR.nack;
              ctx.fillRect(GUTTER + col, lane.y + lane.h / 2, 1, (lane.h - 8) / 2);
            }
          } else if (j < b) {
            col = Math.max(col, Math.floor((m.byteTime[j] - f.t0) / f.perPixel) - 1);
          }
          i = Math.max(i, j > 0 ? j - 1 : 0);
        }
        return;
      }
      for (let i = a; i < b; i++) {
        // From the first clock of the byte to half a bit after its acknowledge clock.
        const bit = (m.byteAckTime[i] - m.byteTime[i]) / 8;
        const x0 = f.xOf(m.byteTime[i] - bit / 2);
        const x1 = f.xOf(m.byteAckTime[i] + bit / 2);
        const w = Math.max(1, x1 - x0);
        const ack = m.byteAck[i];
        const address = isAddressByte(m, i);
        ctx.fillStyle = !ack ? COLOUR.nackFill : address ? COLOUR.addressFill : COLOUR.ackFill;
        ctx.fillRect(x0, lane.y + 2, w, lane.h - 4);
        ctx.strokeStyle = !ack ? COLOUR.nack : address ? COLOUR.address : COLOUR.ack;
        ctx.setLineDash(ack ? [] : [4, 2]);
        ctx.strokeRect(x0 + 0.5, lane.y + 2.5, Math.max(0, w - 1), lane.h - 5);
        ctx.setLineDash([]);
        if (f.state.byteMatches && f.state.byteMatches.has(i)) {
          ctx.strokeStyle = COLOUR.match;
          ctx.lineWidth = 2;
          ctx.strokeRect(x0 + 1, lane.y + 1, Math.max(0, w - 2), lane.h - 2);
          ctx.lineWidth = 1;
        }
        ctx.fillStyle = COLOUR.ink;
        const s = m.byteSegment[i];
        this.placeLabel(f, lane, 'byte', byteLabels(m, i), x0, x1, {
          segment: s,
          index: i - m.segFirstByte[s],
          value: hex2(m.byteValue[i]),
          ack: ack ? 'ACK' : 'NACK',
          time: m.byteTime[i],
        });
      }
    }

    // The bit each SCL rising edge samples, when there is room for one character per bit.
    drawBits(f) {
      const m = this.m;
      const ctx = f.ctx;
      const lane = f.lanes.bits;
      const charW = this.textWidth('0', MONO);
      const a = lowerBound(m.byteAckTime, f.t0);
      const b = upperBound(m.byteTime, f.t1);
      if (b - a > 200) return;
      ctx.font = MONO;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      const rises = m.sclToggles;
      for (let i = a; i < b; i++) {
        const bitWidth = (m.byteAckTime[i] - m.byteTime[i]) / 8 / f.perPixel;
        if (bitWidth < charW + 4) continue;
        let k = lowerBound(rises, m.byteTime[i] - m.meta.tick / 2);
        let bit = 0;
        for (; k < rises.length && bit < 9; k++) {
          // A toggle that leaves SCL high is a rising edge.
          if ((m.sclInitial ^ ((k + 1) & 1)) !== 1) continue;
          const x = f.xOf(rises[k]);
          const text = bit < 8 ? String((m.byteValue[i] >> (7 - bit)) & 1) : m.byteAck[i] ? 'A' : 'N';
          if (x > GUTTER && x < f.width) {
            ctx.fillStyle = bit < 8 ? COLOUR.ink : m.byteAck[i] ? COLOUR.ack : COLOUR.nack;
            ctx.fillText(text, x, lane.y + lane.h / 2);
            f.labels.push({ kind: 'bit', text, time: rises[k], segment: m.byteSegment[i], bit, left: x - charW / 2, width: charW });
          }
          bit++;
        }
      }
    }

    // START, repeated START and STOP as dashed lines across the traces, with their letters.
    drawConditions(f) {
      const m = this.m;
      const ctx = f.ctx;
      const [a, b] = this.visibleSegments(f);
      if (b - a > f.plotWidth / 6) return;
      const lane = f.lanes.conditions;
      const top = lane.y;
      const bottom = f.lanes.sda.y + f.lanes.sda.h;
      const marks = [];
      for (let s = a; s < b; s++) {
        const repeated = m.segFlags[s] & SEG_REPEATED;
        marks.push([m.segStart[s], repeated ? 'Sr' : 'S', repeated ? COLOUR.restart : COLOUR.start, s]);
        if (m.segEndKind[s] === END_STOP) marks.push([m.segEnd[s], 'P', COLOUR.stop, s]);
      }
      ctx.lineWidth = 1;
      ctx.setLineDash([3, 3]);
      for (const [t, , colour] of marks) {
        const x = Math.round(f.xOf(t)) + 0.5;
        if (x < GUTTER || x > f.width) continue;
        ctx.strokeStyle = colour;
        ctx.beginPath();
        ctx.moveTo(x, top);
        ctx.lineTo(x, bottom);
        ctx.stroke();
      }
      ctx.setLineDash([]);
      ctx.font = MONO;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      let right = -Infinity;
      for (const [t, text, colour, s] of marks) {
        const x = f.xOf(t);
        const w = this.textWidth(text, MONO);
        if (x - w / 2 < Math.max(GUTTER, right + 3) || x + w / 2 > f.width) continue;
        ctx.fillStyle = colour;
        ctx.fillText(text, x, lane.y + lane.h / 2);
        f.labels.push({ kind: 'condition', text, time: t, segment: s, left: x - w / 2, width: w });
        right = x + w / 2;
      }
    }

    // Bus errors (a triangle) and timing violations (a hatched span) where they happen.
    drawMarks(f) {
      const m = this.m;
      const ctx = f.ctx;
      const lane = f.lanes.marks;
      ctx.font = MONO_SMALL;
      ctx.textAlign = 'left';
      ctx.textBaseline = 'middle';
      const items = [];
      const va = lowerBound(m.violTime, f.t0 - m.violSpanMax);
      const vb = upperBound(m.violTime, f.t1);
      const modeBit = 1 << f.state.mode;
      const shown = [];
      for (let v = va; v < vb; v++) {
        if (!(m.violModes[v] & modeBit)) continue;
        const x0 = f.xOf(m.violTime[v]);
        const x1 = f.xOf(m.violTime[v] + violationSpan(m, v));
        if (x1 < GUTTER) continue;
        ctx.fillStyle = COLOUR.violation;
        ctx.fillRect(x0, lane.y + lane.h - 7, Math.max(1.5, x1 - x0), 4);
        if (shown.length <= f.plotWidth / 8) shown.push([x0, v]);
      }
      // Labelled only when they are few enough to read.
      if (shown.length <= f.plotWidth / 8) {
        for (const [x0, v] of shown) {
          items.push([x0, violationLabels(m, v, f.state.mode), COLOUR.violation, 'violation', m.violTime[v]]);
        }
      }
      const ea = lowerBound(m.errTime, f.t0);
      const eb = upperBound(m.errTime, f.t1);
      for (let e = ea; e < eb; e++) {
        const x = f.xOf(m.errTime[e]);
        ctx.fillStyle = COLOUR.error;
        ctx.beginPath();
        this.triangle(ctx, x, lane.y + 3);
        items.push([x + 6, errorLabels(m, e), COLOUR.error, 'error', m.errTime[e]]);
      }
      items.sort((p, q) => p[0] - q[0]);
      let right = GUTTER;
      for (let k = 0; k < items.length; k++) {
        const [x, candidates, colour, kind, time] = items[k];
        const limit = k + 1 < items.length ? items[k + 1][0] - 4 : f.width;
        for (const text of candidates) {
          const w = this.textWidth(text, MONO_SMALL);
          if (x >= right && x + w <= limit) {
            ctx.fillStyle = colour === COLOUR.error ? '#8a3468' : '#a84400';
            ctx.fillText(text, x, lane.y + lane.h / 2 - 2);
            f.labels.push({ kind, text, time, left: x, width: w });
            right = x + w + 4;
            break;
          }
        }
      }
    }

    triangle(ctx, x, y) {
      // Drawn as a short filled wedge of rectangles so that both painters share it.
      for (let r = 0; r < 6; r++) {
        ctx.fillRect(x - r / 1.5, y + r * 1.6, (2 * r) / 1.5 + 1, 1.6);
      }
    }

    drawCursors(f) {
      const ctx = f.ctx;
      const st = f.state;
      const entries = [
        ['A', st.cursorA, [6, 3]],
        ['B', st.cursorB, [2, 2]],
      ];
      ctx.font = MONO;
      ctx.textBaseline = 'middle';
      ctx.textAlign = 'left';
      for (const [name, t, dash] of entries) {
        if (t === null || t === undefined) continue;
        const x = Math.round(f.xOf(t)) + 0.5;
        if (x < GUTTER || x > f.width) continue;
        ctx.strokeStyle = COLOUR.cursor;
        ctx.lineWidth = 1.5;
        ctx.setLineDash(dash);
        ctx.beginPath();
        ctx.moveTo(x, f.lanes.axis.h);
        ctx.lineTo(x, f.height);
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.fillStyle = COLOUR.paper;
        ctx.fillRect(x + 2, f.lanes.axis.y + 2, 14, 16);
        ctx.fillStyle = COLOUR.cursor;
        ctx.fillText(name, x + 4, f.lanes.axis.y + 10);
        f.labels.push({ kind: 'cursor', text: name, time: t });
      }
    }
  }

  // ---------------------------------------------------------------- the page

  class Viewer {
    constructor(model) {
      this.m = model;
      this.renderer = new Renderer(model);
      this.canvas = document.getElementById('view');
      this.ctx = this.canvas.getContext('2d', { alpha: false });
      const span = model.endTime - model.startTime;
      const margin = span * 0.01;
      this.limits = { t0: model.startTime - margin, t1: model.endTime + margin };
      this.state = {
        t0: this.limits.t0,
        t1: this.limits.t1,
        selected: null,
        cursorA: null,
        cursorB: null,
        matches: null,
        byteMatches: null,
        mode: this.defaultMode(),
      };
      this.pointerTime = null;
      this.frames = { count: 0, drawMs: 0, last: 0 };
      this.pending = false;
      this.labelsKey = '';
      this.list = new TransactionList(this);
      this.setupCanvas();
      this.setupControls();
      this.showSummary();
      this.resize();
      this.list.render();
      this.showTiming();
    }

    // Violations are judged against the slowest mode whose clock limit the bus keeps.
    defaultMode() {
      const timing = this.m.meta.timing;
      if (!timing) return 0;
      const limits = this.m.meta.limits[0];
      for (let mode = 0; mode < limits.length; mode++) {
        if (timing.scl_frequency <= limits[mode] * 1.02) return mode;
      }
      return limits.length - 1;
    }

    // The narrowest view: 16 pixels per sample, or per resolution step.
    minSpan() {
      const width = Math.max(1, this.canvas.clientWidth - GUTTER);
      const step = this.m.meta.resolution > 0 ? this.m.meta.resolution : this.m.meta.tick;
      return Math.max(step > 0 ? (width * step) / 16 : 1e-12, 1e-15);
    }

    setView(t0, t1) {
      const min = this.minSpan();
      const fullSpan = this.limits.t1 - this.limits.t0;
      const span = Math.min(Math.max(t1 - t0, min), fullSpan);
      const mid = (t0 + t1) / 2;
      t0 = mid - span / 2;
      if (t0 < this.limits.t0) t0 = this.limits.t0;
      if (t0 + span > this.limits.t1) t0 = this.limits.t1 - span;
      this.state.t0 = t0;
      this.state.t1 = t0 + span;
      this.requestDraw();
      // The timing panel follows the view once it rests.
      clearTimeout(this.timingTimer);
      this.timingTimer = setTimeout(() => this.showTiming(), 150);
    }

    zoomAt(factor, time) {
      const st = this.state;
      const span = (st.t1 - st.t0) * factor;
      const f = (time - st.t0) / (st.t1 - st.t0);
      const t0 = time - f * span;
      const min = this.minSpan();
      const fullSpan = this.limits.t1 - this.limits.t0;
      const clamped = Math.min(Math.max(span, min), fullSpan);
      const c0 = time - f * clamped;
      this.setView(clamped === span ? t0 : c0, (clamped === span ? t0 : c0) + clamped);
    }

    pan(seconds) {
      this.setView(this.state.t0 + seconds, this.state.t1 + seconds);
    }

    fitAll() {
      this.setView(this.limits.t0, this.limits.t1);
    }

    timeAt(clientX) {
      const r = this.canvas.getBoundingClientRect();
      const x = clientX - r.left - GUTTER;
      const w = Math.max(1, r.width - GUTTER);
      return this.state.t0 + (x / w) * (this.state.t1 - this.state.t0);
    }

    xOfTime(t) {
      const w = Math.max(1, this.canvas.clientWidth - GUTTER);
      return GUTTER + ((t - this.state.t0) / (this.state.t1 - this.state.t0)) * w;
    }

    // The transaction of segment `s` fills the view, with room either side.
    showSegment(s, select = true) {
      const m = this.m;
      if (s < 0 || s >= m.segCount) return;
      const tx = m.segTx[s];
      const a = m.segStart[m.txFirst[tx]];
      const b = m.segBoxEnd[m.txFirst[tx + 1] - 1];
      const span = Math.max(b - a, this.minSpan());
      if (select) this.select(s);
      this.setView(a - span * 0.08, b + span * 0.08);
    }

    select(s) {
      this.state.selected = s;
      this.list.setSelected(s);
      this.showTiming();
      this.requestDraw();
    }

    // The transaction after (dir 1) or before (-1) the selected one, or the view's centre.
    step(dir) {
      const m = this.m;
      if (m.txCountAll === 0) return;
      let tx;
      if (this.state.selected !== null) {
        tx = m.segTx[this.state.selected] + dir;
      } else {
        const mid = (this.state.t0 + this.state.t1) / 2;
        const s = lowerBound(m.segStart, mid);
        tx = dir > 0 ? (s < m.segCount ? m.segTx[s] : m.txCountAll) : (s > 0 ? m.segTx[s - 1] : -1);
      }
      tx = Math.max(0, Math.min(m.txCountAll - 1, tx));
      const matches = this.list.matchList;
      if (matches) {
        // With a search, next and previous go through the matches.
        const cur = this.state.selected === null ? -1 : this.state.selected;
        const k = dir > 0 ? upperBound(matches, cur) : lowerBound(matches, cur) - 1;
        if (k >= 0 && k < matches.length) this.showSegment(matches[k]);
        return;
      }
      this.showSegment(m.txFirst[tx]);
    }

    requestDraw() {
      if (this.pending) return;
      this.pending = true;
      requestAnimationFrame(() => {
        this.pending = false;
        this.draw();
      });
    }

    draw() {
      const began = performance.now();
      const w = this.canvas.clientWidth;
      const h = this.canvas.clientHeight;
      if (w > 0 && h > 0) this.size = { w, h };
      const ctx = this.ctx;
      ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      const labels = this.renderer.draw(ctx, w, h, this.state);
      this.updateLabels(labels);
      this.updateStatus();
      this.frames.count++;
      this.frames.drawMs += performance.now() - began;
      this.frames.last = performance.now() - began;
    }

    // The labels on screen, mirrored as text for assistive technology (and tests).
    updateLabels(labels) {
      const shown = labels.filter((l) => l.kind !== 'axis');
      const key = shown.map((l) => l.kind + l.text + l.time).join('|');
      if (key === this.labelsKey) return;
      this.labelsKey = key;
      const list = document.getElementById('view-labels');
      const items = [];
      for (const l of shown) {
        const li = document.createElement('li');
        li.textContent = l.text;
        li.dataset.kind = l.kind;
        li.dataset.time = String(l.time);
        li.dataset.left = l.left === undefined ? '' : l.left.toFixed(1);
        li.dataset.width = l.width === undefined ? '' : l.width.toFixed(1);
        for (const k of ['segment', 'index', 'value', 'ack', 'bit']) {
          if (l[k] !== undefined) li.dataset[k] = String(l[k]);
        }
        items.push(li);
      }
      list.replaceChildren(...items);
    }

    updateStatus() {
      const st = this.state;
      document.getElementById('status-span').textContent =
        'view ' + formatTime(st.t0) + ' s + ' + formatDuration(st.t1 - st.t0, 4);
      document.getElementById('status-pointer').textContent =
        this.pointerTime === null ? '' : 'at ' + formatTime(this.pointerTime) + ' s';
      let cursors = '';
      if (st.cursorA !== null) cursors += 'A ' + formatTime(st.cursorA) + ' s';
      if (st.cursorB !== null) cursors += (cursors ? '   ' : '') + 'B ' + formatTime(st.cursorB) + ' s';
      if (st.cursorA !== null && st.cursorB !== null) {
        const dt = Math.abs(st.cursorB - st.cursorA);
        cursors += '   Δt ' + formatDuration(dt, 4) + '   1/Δt ' + formatFrequency(dt > 0 ? 1 / dt : 0);
      }
      document.getElementById('status-cursors').textContent = cursors;
    }

    showSummary() {
      const m = this.m;
      const meta = m.meta;
      let text = meta.file + ': ' + meta.format + ', ' + formatDuration(m.endTime - m.startTime, 4) + ', ' +
        meta.change_count + ' line changes; ' + m.segCount + ' segments, ' + meta.start_count + ' STARTs, ' +
        meta.stop_count + ' STOPs, ' + m.errTime.length + ' bus errors';
      if (meta.levels) {
        text += '; levels in ' + (meta.levels.step * 1000).toPrecision(3) + ' mV steps, kept where they move more than ' +
          meta.levels.band + ' step' + (meta.levels.band > 1 ? 's' : '');
      }
      if (meta.timing) {
        text += '; fSCL ' + formatFrequency(meta.timing.scl_frequency) + '; timing violations: ' +
          meta.mode_names.map((name, k) => meta.timing.violations_per_mode[k] + ' of ' + name).join(', ');
        if (meta.timing.violations_shown < meta.timing.violation_count) {
          text += ' (the first ' + meta.timing.violations_shown + ' marked)';
        }
      }
      document.getElementById('summary').textContent = text;
      document.getElementById('title').textContent = meta.title;
      document.title = meta.title + ' — korvel view';
    }

    // The timing of the selected transaction, or of the one in the middle of the view.
    showTiming() {
      const m = this.m;
      const panel = document.getElementById('timing');
      panel.replaceChildren();
      const h = document.createElement('h2');
      panel.appendChild(h);
      let s = this.state.selected;
      if (s === null && m.segCount > 0) {
        const mid = (this.state.t0 + this.state.t1) / 2;
        s = Math.min(m.segCount - 1, lowerBound(m.segEndMax, mid));
      }
      if (s === null || s === undefined || m.segCount === 0) {
        h.textContent = 'Timing';
        panel.appendChild(document.createTextNode('No transactions in this capture.'));
        return;
      }
      const tx = m.segTx[s];
      const first = m.txFirst[tx];
      const last = m.txFirst[tx + 1] - 1;
      h.textContent = 'Timing of transaction ' + (tx + 1) + ' of ' + m.txCountAll + ' at ' + formatTime(m.segStart[first]) + ' s';
      const meta = m.meta;
      if (!meta.timing) {
        const p = document.createElement('p');
        p.textContent = 'Made without --timing: korvel view --timing FILE adds the timing of each transaction and marks every violation.';
        panel.appendChild(p);
        return;
      }
      const table = document.createElement('table');
      const head = table.insertRow();
      ['', 'n', 'min', 'max', 'std', 'fast', 'fast+'].forEach((text, k) => {
        const th = document.createElement('th');
        th.textContent = text;
        if (k - 4 === this.state.mode) th.className = 'judged';
        head.appendChild(th);
      });
      const params = meta.parameter_names.length;
      for (let p = 0; p < params; p++) {
        const k = tx * params + p;
        const count = m.txCount[k];
        if (!count) continue;
        const row = table.insertRow();
        const fmt = p === 0 ? (v) => formatFrequency(v, 3).replace(' ', '') : formatShort;
        const worst = p === 0 ? m.txMax[k] : m.txMin[k];
        const cells = [meta.parameter_names[p], String(count), fmt(m.txMin[k]), fmt(m.txMax[k])];
        for (const text of cells) row.insertCell().textContent = text;
        for (let mode = 0; mode < 3; mode++) {
          const limit = meta.limits[p][mode];
          const tolerance = meta.resolution;
          const miss = p === 0 ? 1 / (1 / worst + tolerance) > limit * (1 + 1e-6) : worst + tolerance < limit * (1 - 1e-6);
          const cell = row.insertCell();
          cell.textContent = (miss ? '✗' : '✓') + fmt(limit);
          cell.className = (miss ? 'miss' : 'meet') + (mode === this.state.mode ? ' judged' : '');
          cell.title = (miss ? 'misses ' : 'meets ') + meta.mode_names[mode] + ' (' + (p === 0 ? 'max ' : 'min ') + fmt(limit) + ')';
        }
      }
      panel.appendChild(table);
      const from = m.segStart[first];
      const to = m.segBoxEnd[last];
      const va = lowerBound(m.violTime, from - 1e-3);
      const vb = upperBound(m.violTime, to);
      const list = document.createElement('ul');
      for (let v = va; v < vb && list.childElementCount < 50; v++) {
        if (!(m.violModes[v] & (1 << this.state.mode))) continue;
        if (m.violTime[v] < from && m.violParam[v] !== 8) continue;
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.textContent = formatTime(m.violTime[v]) + ' s: ' + violationLabels(m, v, this.state.mode)[0];
        a.addEventListener('click', () => {
          const span = Math.max(this.minSpan(), m.violParam[v] === 0 ? 8 / m.violMeasured[v] : 8 * m.violMeasured[v]);
          this.setView(m.violTime[v] - span / 2, m.violTime[v] + span / 2);
        });
        li.appendChild(a);
        list.appendChild(li);
      }
      const note = document.createElement('p');
      const judged = meta.mode_names[this.state.mode];
      note.textContent = list.childElementCount ? 'Violations of ' + judged + ' in it:' : 'No violation of ' + judged + ' in it.';
      panel.appendChild(note);
      if (list.childElementCount) panel.appendChild(list);
    }

    setupCanvas() {
      const c = this.canvas;
      const pointers = new Map();
      let drag = null;
      let pinch = null;
      const cursorNear = (x) => {
        for (const name of ['cursorA', 'cursorB']) {
          const t = this.state[name];
          if (t !== null && Math.abs(this.xOfTime(t) - x) < 5) return name;
        }
        return null;
      };
      c.addEventListener('pointerdown', (e) => {
        c.focus();
        c.setPointerCapture(e.pointerId);
        pointers.set(e.pointerId, e.clientX);
        const r = c.getBoundingClientRect();
        if (pointers.size === 2) {
          const xs = [...pointers.values()];
          pinch = { distance: Math.abs(xs[0] - xs[1]) || 1, t0: this.state.t0, t1: this.state.t1, mid: this.timeAt((xs[0] + xs[1]) / 2) };
          drag = null;
          return;
        }
        drag = {
          x: e.clientX,
          y: e.clientY - r.top,
          t0: this.state.t0,
          t1: this.state.t1,
          moved: false,
          cursor: cursorNear(e.clientX - r.left),
          shift: e.shiftKey,
        };
      });
      c.addEventListener('pointermove', (e) => {
        this.pointerTime = this.timeAt(e.clientX);
        if (pointers.has(e.pointerId)) pointers.set(e.pointerId, e.clientX);
        if (pinch && pointers.size === 2) {
          const xs = [...pointers.values()];
          const factor = pinch.distance / (Math.abs(xs[0] - xs[1]) || 1);
          const span = (pinch.t1 - pinch.t0) * factor;
          this.setView(pinch.mid - span / 2, pinch.mid + span / 2);
          return;
        }
        if (drag) {
          const dx = e.clientX - drag.x;
          if (Math.abs(dx) > 3) drag.moved = true;
          if (drag.cursor) {
            this.state[drag.cursor] = this.timeAt(e.clientX);
            this.requestDraw();
          } else if (drag.moved) {
            c.classList.add('panning');
            const perPixel = (drag.t1 - drag.t0) / Math.max(1, c.clientWidth - GUTTER);
            this.setView(drag.t0 - dx * perPixel, drag.t1 - dx * perPixel);
          }
        } else {
          this.updateStatus();
        }
      });
      const end = (e) => {
        pointers.delete(e.pointerId);
        c.classList.remove('panning');
        if (pinch) {
          if (pointers.size < 2) pinch = null;
          return;
        }
        if (drag && !drag.moved && !drag.cursor) this.click(e, drag);
        drag = null;
        this.showTiming();
      };
      c.addEventListener('pointerup', end);
      c.addEventListener('pointercancel', end);
      c.addEventListener('pointerleave', () => {
        this.pointerTime = null;
        this.updateStatus();
      });
      c.addEventListener(
        'wheel',
        (e) => {
          e.preventDefault();
          const scale = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
          const dx = e.deltaX * scale;
          const dy = e.deltaY * scale;
          if (e.shiftKey || Math.abs(dx) > Math.abs(dy)) {
            const perPixel = (this.state.t1 - this.state.t0) / Math.max(1, c.clientWidth - GUTTER);
            this.pan((e.shiftKey ? dy || dx : dx) * perPixel);
          } else {
            // A pinch on a touchpad arrives as a wheel event with the control key.
            this.zoomAt(Math.exp(dy * (e.ctrlKey ? 0.01 : 0.0015)), this.timeAt(e.clientX));
          }
        },
        { passive: false },
      );
      // The canvas follows its box, which the panels beside and below it can change.
      new ResizeObserver(() => {
        if (this.canvas.width !== Math.round(c.clientWidth * this.dpr) || this.canvas.height !== Math.round(c.clientHeight * this.dpr)) {
          this.resize();
        }
        this.list.render();
      }).observe(c);
    }

    // A click in the decoded lanes selects the segment under it; on the traces it sets
    // cursor A (cursor B with shift).
    click(e, drag) {
      const lanes = this.renderer.layout(this.canvas.clientHeight);
      const t = this.timeAt(e.clientX);
      const y = drag.y;
      const m = this.m;
      if (y < lanes.conditions.y && y > lanes.segments.y) {
        const s = Math.min(m.segCount - 1, lowerBound(m.segEndMax, t));
        if (s >= 0 && m.segStart[s] <= t) this.select(s);
        return;
      }
      if (drag.shift) this.state.cursorB = t;
      else this.state.cursorA = t;
      this.requestDraw();
    }

    resize() {
      this.dpr = window.devicePixelRatio || 1;
      const w = this.canvas.clientWidth;
      const h = this.canvas.clientHeight;
      this.canvas.width = Math.max(1, Math.round(w * this.dpr));
      this.canvas.height = Math.max(1, Math.round(h * this.dpr));
      this.labelsKey = '';
      this.draw();
    }

    setupControls() {
      const byId = (id) => document.getElementById(id);
      const centre = () => (this.state.t0 + this.state.t1) / 2;
      byId('zoom-in').addEventListener('click', () => this.zoomAt(0.5, centre()));
      byId('zoom-out').addEventListener('click', () => this.zoomAt(2, centre()));
      byId('zoom-fit').addEventListener('click', () => this.fitAll());
      byId('prev').addEventListener('click', () => this.step(-1));
      byId('next').addEventListener('click', () => this.step(1));
      byId('export-svg').addEventListener('click', () => this.download('svg'));
      byId('export-png').addEventListener('click', () => this.download('png'));
      byId('print').addEventListener('click', () => window.print());
      const help = byId('help');
      const helpButton = byId('help-button');
      const toggleHelp = () => {
        help.hidden = !help.hidden;
        helpButton.setAttribute('aria-expanded', String(!help.hidden));
      };
      helpButton.addEventListener('click', toggleHelp);
      window.addEventListener('beforeprint', () => {
        byId('print-view').innerHTML = this.svg();
      });
      const mode = byId('mode');
      if (this.m.meta.timing) {
        mode.value = String(this.state.mode);
        mode.addEventListener('change', () => {
          this.state.mode = Number(mode.value);
          this.showTiming();
          this.requestDraw();
        });
      } else {
        byId('mode-group').hidden = true;
      }
      const search = byId('search');
      search.addEventListener('input', () => this.list.search(search.value));
      search.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this.step(e.shiftKey ? -1 : 1);
        } else if (e.key === 'Escape') {
          search.value = '';
          this.list.search('');
          this.canvas.focus();
        }
      });
      document.addEventListener('keydown', (e) => {
        if (e.target instanceof HTMLInputElement || e.altKey || e.metaKey || (e.ctrlKey && e.key !== '0')) return;
        const st = this.state;
        const span = st.t1 - st.t0;
        const at = this.pointerTime !== null ? this.pointerTime : centre();
        let handled = true;
        switch (e.key) {
          case '+':
          case '=':
            this.zoomAt(0.5, at);
            break;
          case '-':
          case '_':
            this.zoomAt(2, at);
            break;
          case '0':
            this.fitAll();
            break;
          case 'ArrowLeft':
            this.pan(-span * (e.shiftKey ? 0.9 : 0.1));
            break;
          case 'ArrowRight':
            this.pan(span * (e.shiftKey ? 0.9 : 0.1));
            break;
          case 'Home':
            this.setView(this.limits.t0, this.limits.t0 + span);
            break;
          case 'End':
            this.setView(this.limits.t1 - span, this.limits.t1);
            break;
          case 'n':
          case ']':
          case 'PageDown':
            this.step(1);
            break;
          case 'p':
          case '[':
          case 'PageUp':
            this.step(-1);
            break;
          case 'f':
            if (st.selected !== null) this.showSegment(st.selected);
            break;
          case 'a':
            st.cursorA = at;
            this.requestDraw();
            break;
          case 'b':
            st.cursorB = at;
            this.requestDraw();
            break;
          case 'Escape':
            st.cursorA = st.cursorB = null;
            byId('search').value = '';
            this.list.search('');
            if (!help.hidden) toggleHelp();
            this.requestDraw();
            break;
          case '/':
            search.focus();
            break;
          case '?':
            toggleHelp();
            break;
          default:
            handled = false;
        }
        if (handled) e.preventDefault();
      });
    }

    // The view as SVG, at the size it was last drawn (a printed page hides the canvas).
    svg() {
      const { w, h } = this.size || { w: 1200, h: 480 };
      const painter = new SvgPainter(w, h, (text, font) => ({ width: this.renderer.textWidth(text, font) }));
      this.renderer.draw(painter, w, h, this.state);
      return painter.toString();
    }

    download(kind) {
      const name = (this.m.meta.title || 'capture').replace(/[^A-Za-z0-9._-]+/g, '_') + '-view.' + kind;
      const save = (blob) => {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      };
      if (kind === 'svg') {
        save(new Blob([this.svg()], { type: 'image/svg+xml' }));
      } else {
        this.draw();
        this.canvas.toBlob((blob) => blob && save(blob), 'image/png');
      }
    }
  }

  // The transactions beside the traces: one row per segment as `korvel decode` prints it,
  // drawn only where the list is scrolled to.
  class TransactionList {
    constructor(viewer) {
      this.v = viewer;
      this.m = viewer.m;
      this.box = document.getElementById('list');
      this.spacer = document.getElementById('list-spacer');
      this.rowHeight = 20;
      this.matchList = null;
      this.rows = new Map();
      this.box.addEventListener('scroll', () => this.render());
      this.box.addEventListener('click', (e) => {
        const row = e.target.closest('.row');
        if (row) this.v.showSegment(Number(row.dataset.segment));
      });
      this.box.addEventListener('keydown', (e) => {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          e.stopPropagation();
          const entries = this.entries();
          const cur = this.v.state.selected === null ? -1 : this.indexOf(this.v.state.selected);
          const next = Math.max(0, Math.min(entries - 1, cur + (e.key === 'ArrowDown' ? 1 : -1)));
          this.v.showSegment(this.segmentAt(next));
        }
      });
      document.getElementById('list-title').textContent = 'Transactions: ' + this.m.segCount + ' segments';
    }

    entries() {
      return this.matchList ? this.matchList.length : this.m.segCount;
    }

    segmentAt(k) {
      return this.matchList ? this.matchList[k] : k;
    }

    indexOf(s) {
      if (!this.matchList) return s;
      const k = lowerBound(this.matchList, s);
      return k < this.matchList.length && this.matchList[k] === s ? k : -1;
    }

    render() {
      const n = this.entries();
      this.spacer.style.height = n * this.rowHeight + 'px';
      const top = this.box.scrollTop;
      const first = Math.max(0, Math.floor(top / this.rowHeight) - 5);
      const last = Math.min(n, Math.ceil((top + this.box.clientHeight) / this.rowHeight) + 5);
      const keep = new Map();
      for (let k = first; k < last; k++) {
        const s = this.segmentAt(k);
        let row = this.rows.get(s);
        if (!row) row = this.makeRow(s);
        row.style.top = k * this.rowHeight + 'px';
        row.classList.toggle('selected', s === this.v.state.selected);
        row.setAttribute('aria-selected', String(s === this.v.state.selected));
        keep.set(s, row);
      }
      for (const [s, row] of this.rows) {
        if (!keep.has(s)) row.remove();
      }
      for (const row of keep.values()) {
        if (!row.parentNode) this.spacer.appendChild(row);
      }
      this.rows = keep;
    }

    makeRow(s) {
      const m = this.m;
      const row = document.createElement('div');
      row.className = 'row' + (m.segFlags[s] & SEG_REPEATED ? ' sr' : '');
      row.setAttribute('role', 'option');
      row.dataset.segment = String(s);
      const text = segmentText(m, s);
      row.title = text;
      // NACKs and a capture cut mid-transaction stand out in words and in colour.
      const parts = text.split(/( NACK|\(capture ends\))/);
      for (const part of parts) {
        if (part === ' NACK' || part === '(capture ends)') {
          const span = document.createElement('span');
          span.className = part === ' NACK' ? 'nack' : 'err';
          span.textContent = part;
          row.appendChild(span);
        } else if (part) {
          row.appendChild(document.createTextNode(part));
        }
      }
      return row;
    }

    setSelected(s) {
      const k = this.indexOf(s);
      if (k >= 0) {
        const top = k * this.rowHeight;
        if (top < this.box.scrollTop || top + this.rowHeight > this.box.scrollTop + this.box.clientHeight) {
          this.box.scrollTop = Math.max(0, top - this.box.clientHeight / 2);
        }
      }
      this.render();
    }

    // "50" or "0x50": segments with that address or holding that byte; "a:50" the address
    // only; "b:a5 00" those bytes in a row.
    search(query) {
      const m = this.m;
      const v = this.v;
      query = query.trim().toLowerCase();
      const count = document.getElementById('search-count');
      if (!query) {
        this.matchList = null;
        v.state.matches = v.state.byteMatches = null;
        count.textContent = '';
        this.render();
        v.requestDraw();
        return;
      }
      let mode = 'any';
      const prefix = /^(a|addr|address|b|byte)\s*[:=]\s*/.exec(query);
      if (prefix) {
        mode = prefix[1][0] === 'a' ? 'address' : 'byte';
        query = query.slice(prefix[0].length);
      }
      const values = query.split(/[\s,]+/).filter(Boolean).map((t) => Number.parseInt(t.replace(/^0x/, ''), 16));
      if (!values.length || values.some((x) => !Number.isInteger(x) || x < 0 || x > 0x3ff)) {
        count.textContent = 'not hex';
        return;
      }
      const segs = [];
      const byteSet = new Set();
      for (let s = 0; s < m.segCount; s++) {
        let hit = false;
        if (mode !== 'byte' && values.length === 1 && m.segFlags[s] & SEG_ADDRESS && m.segAddress[s] === values[0]) hit = true;
        if (mode !== 'address') {
          const a = m.segFirstByte[s] + (m.segFlags[s] & SEG_ADDRESS ? 1 : 0);
          const b = m.segFirstByte[s + 1];
          for (let i = a; i + values.length <= b; i++) {
            let k = 0;
            while (k < values.length && m.byteValue[i + k] === values[k]) k++;
            if (k === values.length) {
              hit = true;
              for (k = 0; k < values.length; k++) byteSet.add(i + k);
            }
          }
        }
        if (hit) segs.push(s);
      }
      this.matchList = Uint32Array.from(segs);
      v.state.matches = new Set(segs);
      v.state.byteMatches = byteSet;
      count.textContent = segs.length + (segs.length === 1 ? ' match' : ' matches');
      this.box.scrollTop = 0;
      this.render();
      v.requestDraw();
    }
  }

  // ---------------------------------------------------------------- start

  function startViewer() {
    const began = performance.now();
    let model;
    try {
      model = loadModel();
    } catch (err) {
      const box = document.getElementById('failure');
      box.hidden = false;
      box.textContent = 'This page holds no readable capture: ' + err.message;
      document.getElementById('main').hidden = true;
      throw err;
    }
    const viewer = new Viewer(model);
    const loaded = performance.now();
    // For tests and benchmarks: the model in the decode command's form, and the view.
    window.korvelView = {
      viewer,
      openMs: loaded,
      loadMs: loaded - began,
      segments() {
        const m = model;
        const out = [];
        for (let s = 0; s < m.segCount; s++) {
          const bytes = [];
          for (let b = m.segFirstByte[s]; b < m.segFirstByte[s + 1]; b++) {
            bytes.push({ time: m.byteTime[b], value: m.byteValue[b], ack: m.byteAck[b] === 1 });
          }
          out.push({
            start: m.segStart[s],
            end: m.segEnd[s],
            repeated_start: (m.segFlags[s] & SEG_REPEATED) !== 0,
            address: m.segFlags[s] & SEG_ADDRESS ? m.segAddress[s] : null,
            read: (m.segFlags[s] & SEG_READ) !== 0,
            bytes,
          });
        }
        return out;
      },
      busErrors() {
        const out = [];
        for (let e = 0; e < model.errTime.length; e++) {
          out.push({ time: model.errTime[e], kind: model.meta.error_names[model.errKind[e]], bits: model.errBits[e] });
        }
        return out;
      },
      rowText: (s) => segmentText(model, s),
      frames: () => Object.assign({}, viewer.frames),
      draw: () => viewer.draw(),
      setView: (t0, t1) => {
        viewer.setView(t0, t1);
        viewer.draw();
      },
      view: () => ({ t0: viewer.state.t0, t1: viewer.state.t1 }),
      scrollListTo(s) {
        viewer.list.box.scrollTop = Math.max(0, viewer.list.indexOf(s) * viewer.list.rowHeight);
        viewer.list.render();
      },
      svg: () => viewer.svg(),
      lanes: () => viewer.renderer.layout(viewer.canvas.clientHeight),
      gutter: GUTTER,
    };
    document.body.dataset.ready = 'true';
  }

  startViewer();
})();
