// The status page's script: polls /status.json once a second and redraws the table in place,
// one row per stream kept by the stream's id, with its picture of the last ten minutes. Writes
// text only through textContent, so nothing the program sends can become markup.
'use strict';

const rows = new Map();  // stream id -> {tr, cells, bitrate: [], speed: []}
let run = null;          // the run's start time and version, to tell a restarted program
let samples = 0;         // history samples the page holds up to
let length = 300;        // samples in ten minutes, as the program says
let lastSeen = null;

const columns = [
  ['place', '#', 'num place'], ['label', 'Stream', 'label'], ['state', 'State', 'state-cell'],
  ['fps', 'fps', 'num'], ['bitrate', 'Bitrate', 'num'], ['speed', 'Speed', 'num'],
  ['out', 'Output time', 'num'], ['age', 'Last report', 'num'],
  ['restarts', 'Restarts', 'num restarts'], ['picture', 'Last 10 minutes', 'picture'],
];

function $(id) { return document.getElementById(id); }

function clock(seconds) {
  const s = Math.floor(seconds);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h} h ${m % 60} min`;
  return `${Math.floor(h / 24)} days ${h % 24} h`;
}

function bitrate(bits) {
  if (bits === null || bits === undefined) return '–';
  if (bits >= 1e6) return `${(bits / 1e6).toFixed(2)} Mbit/s`;
  return `${(bits / 1e3).toFixed(0)} kbit/s`;
}

function fixed(v, digits, unit = '') {
  return v === null || v === undefined ? '–' : v.toFixed(digits) + unit;
}

// The state in words: what the colour says, for anyone who cannot see the colour.
function stateText(s) {
  switch (s.state) {
    case 'moving': return 'moving on';
    case 'starting': return 'starting';
    case 'stalled': return `stalled: no progress for ${duration(s.since_progress_seconds)}`;
    case 'waiting': return 'waiting to start';
    case 'restarting': {
      let t = `waiting to start again (restart ${s.restarts}`;
      if (s.restart_in_seconds !== null) t += ` in ${duration(Math.ceil(s.restart_in_seconds))}`;
      t += ')';
      if (s.reason) t += `: ${s.reason}`;
      return t;
    }
    case 'ended': return s.reason ? `ended: ${s.reason}` : 'ended';
    default: return s.state;
  }
}

const svgNS = 'http://www.w3.org/2000/svg';

function newRow() {
  const tr = document.createElement('tr');
  const cells = {};
  for (const [name, title, cls] of columns) {
    const td = document.createElement('td');
    td.className = cls;
    td.dataset.name = title;
    tr.appendChild(td);
    cells[name] = td;
  }
  cells.label.dataset.name = 'Stream';
  const state = document.createElement('span');
  cells.state.appendChild(state);
  cells.stateWord = state;
  const svg = document.createElementNS(svgNS, 'svg');
  svg.setAttribute('class', 'picture');
  svg.setAttribute('viewBox', `0 0 ${length} 40`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('role', 'img');
  const frame = document.createElementNS(svgNS, 'rect');
  frame.setAttribute('class', 'frame');
  frame.setAttribute('x', '0');
  frame.setAttribute('y', '0');
  frame.setAttribute('width', String(length));
  frame.setAttribute('height', '40');
  const speed = document.createElementNS(svgNS, 'path');
  speed.setAttribute('class', 'speed');
  const line = document.createElementNS(svgNS, 'path');
  line.setAttribute('class', 'bitrate');
  svg.append(frame, speed, line);
  cells.picture.appendChild(svg);
  return {tr, cells, svg, speedPath: speed, linePath: line, bitrate: [], speed: []};
}

// Bitrate as a line over the stream's own highest, speed as a band with 1x at half height; a
// gap where the encoder did not run.
function draw(row) {
  const n = row.bitrate.length;
  const x0 = length - n;
  const top = Math.max(1, ...row.bitrate.filter((v) => v !== null));
  let line = '';
  let pen = false;
  row.bitrate.forEach((v, i) => {
    if (v === null) { pen = false; return; }
    const y = (38 - (v / top) * 34).toFixed(1);
    line += `${pen ? 'L' : 'M'}${x0 + i} ${y}`;
    pen = true;
  });
  let band = '';
  row.speed.forEach((v, i) => {
    if (v === null) return;
    const h = Math.min(40, v * 20).toFixed(1);
    band += `M${x0 + i} 40v-${h}h1v${h}z`;
  });
  row.linePath.setAttribute('d', line);
  row.speedPath.setAttribute('d', band);
  const last = row.bitrate.length ? row.bitrate[row.bitrate.length - 1] : null;
  const lastSpeed = row.speed.length ? row.speed[row.speed.length - 1] : null;
  row.svg.setAttribute('aria-label',
      `last 10 minutes: now ${bitrate(last)} at ${fixed(lastSpeed, 2, 'x')}`);
}

function set(td, text) {
  if (td.textContent !== text) td.textContent = text;
}

function update(doc, since) {
  const seen = new Set();
  const tbody = document.querySelector('#streams tbody');
  const wrapped = doc.history.samples - since > length;
  doc.streams.forEach((s, index) => {
    seen.add(s.id);
    let row = rows.get(s.id);
    if (!row) {
      row = newRow();
      rows.set(s.id, row);
    }
    // In the program's order, which a reload may change; appending a row in place moves nothing.
    if (tbody.children[index] !== row.tr) tbody.insertBefore(row.tr, tbody.children[index] || null);
    const c = row.cells;
    if (row.tr.className !== s.state) row.tr.className = s.state;
    set(c.place, String(s.place));
    set(c.label, s.label);
    c.stateWord.className = `state ${s.state}`;
    set(c.stateWord, stateText(s));
    set(c.fps, fixed(s.fps, 2));
    set(c.bitrate, bitrate(s.bitrate_bits_per_second));
    set(c.speed, fixed(s.speed, 2, 'x'));
    set(c.out, s.out_time_seconds === null ? '–' : clock(s.out_time_seconds));
    set(c.age, s.last_report_age_seconds === null ? '–' : duration(s.last_report_age_seconds) + ' ago');
    set(c.restarts, String(s.restarts));
    if (wrapped) { row.bitrate = []; row.speed = []; }
    row.bitrate.push(...s.bitrate_history);
    row.speed.push(...s.speed_history);
    row.bitrate.splice(0, Math.max(0, row.bitrate.length - length));
    row.speed.splice(0, Math.max(0, row.speed.length - length));
    if (s.bitrate_history.length || !row.drawn) draw(row);
    row.drawn = true;
  });
  for (const [id, row] of rows) {
    if (!seen.has(id)) { row.tr.remove(); rows.delete(id); }
  }
  $('empty').hidden = doc.streams.length > 0;
  // The restart count only where the run starts streams again.
  document.body.classList.toggle('restarts', doc.restart_streams);
  const started = new Date(doc.start_time * 1000);
  set($('run'), `Version ${doc.version} · started ${started.toLocaleString()} · running for ` +
      duration(doc.now - doc.start_time));
}

function away(yes) {
  document.body.classList.toggle('away', yes);
  $('away').hidden = !yes;
  if (yes && lastSeen) set($('last-seen'), lastSeen.toLocaleTimeString());
}

async function poll() {
  const since = samples;
  try {
    const answer = await fetch(`/status.json?since=${since}`,
        {cache: 'no-store', signal: AbortSignal.timeout(3000)});
    if (!answer.ok) throw new Error(`status ${answer.status}`);
    const doc = await answer.json();
    const thisRun = `${doc.start_time} ${doc.version}`;
    if (run !== thisRun || doc.history.samples < since) {
      // The program was started again: its streams and history start afresh.
      const first = run === null;
      run = thisRun;
      samples = 0;
      length = doc.history.length;
      for (const row of rows.values()) row.tr.remove();
      rows.clear();
      if (since !== 0 || !first) return poll();
    }
    update(doc, since);
    samples = doc.history.samples;
    lastSeen = new Date();
    away(false);
  } catch (e) {
    away(true);
  }
  setTimeout(poll, 1000);
}

poll();
