// rtuctl's commissioning page: every view reads and writes the device through rtuctl's
// /api/ (see web.h), with the token of this start in each request.
'use strict';

// The token comes in the address after '#'; it is kept for this tab and taken out of the
// address bar, so that it is not shown or copied with the address.
const TOKEN = (() => {
  const m = location.hash.match(/token=([0-9a-f]+)/);
  if (m) {
    sessionStorage.setItem('rtu-token', m[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('rtu-token') || '';
})();

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k.startsWith('data-')) e.setAttribute(k, v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined) e.append(k instanceof Node ? k : String(k));
  return e;
}

class ApiError extends Error {
  constructor(status, kind, text) {
    super(text);
    this.status = status;
    this.kind = kind;
  }
}

async function api(method, path, body) {
  const headers = { 'X-Token': TOKEN };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let r;
  try {
    r = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    setLink(false, 'rtuctl is not running');
    throw new ApiError(0, 'no answer', 'rtuctl web does not answer');
  }
  let j = null;
  try { j = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) {
    const err = new ApiError(r.status, (j && j.kind) || 'error', (j && j.error) || r.statusText);
    setLink(err.kind !== 'no answer' && err.kind !== 'forbidden', err.kind === 'forbidden' ? 'no token' : 'device silent');
    throw err;
  }
  setLink(true);
  return j;
}

function setLink(ok, why) {
  const l = $('link');
  l.textContent = ok ? 'device answers' : why;
  l.className = 'link ' + (ok ? 'ok' : 'bad');
}

function explain(e) {
  if (!(e instanceof ApiError)) return String(e);
  switch (e.kind) {
    case 'refused': return 'The device refused: ' + e.message;
    case 'invalid': return 'Not accepted: ' + e.message;
    case 'no answer': return 'The device did not answer: ' + e.message;
    case 'forbidden': return 'rtuctl refused the request: ' + e.message + '. Open the address that rtuctl web printed.';
    default: return e.message;
  }
}

// A result line (or lines) under a form: good news or a refusal.
function show(target, ok, lines) {
  const t = typeof target === 'string' ? $(target) : target;
  t.className = 'result ' + (ok ? 'ok' : 'bad');
  t.replaceChildren(...[].concat(lines).map((l) => (l instanceof Node ? l : el('div', { text: l }))));
}

function changesText(r, none) {
  return r.changes && r.changes.length ? r.changes : [none || 'Nothing changed: the device already holds these values.'];
}

// ---- Forms from the record descriptions ------------------------------------------------

let RECORDS = {};
async function records() {
  if (!Object.keys(RECORDS).length) for (const r of await api('GET', '/api/records')) RECORDS[r.name] = r;
  return RECORDS;
}

const NUMERIC = ['u8', 'u16', 'u32', 'be16', 'f32'];

// One labelled input for a described field, holding its value as rtuctl shows it.
function fieldInput(f, value) {
  let input;
  const text = value === null || value === undefined ? '' : String(value);
  if (f.names) {
    // Named values by name; a number the field holds that has no name stays as it is.
    input = el('select', {}, f.names.map((n) => el('option', { value: String(n), text: String(n) })));
    if (!f.names.map(String).includes(text))
      input.append(el('option', { value: text, text: f.only_named ? text + ' (not a legal value)' : text }));
  } else if (f.kind === 'secret') {
    input = el('input', { type: 'password', autocomplete: 'new-password', placeholder: 'unchanged', maxLength: f.len - 1 });
  } else if (f.register) {
    input = el('input', { type: 'number', step: '1', min: 0, max: 49999 });
  } else if (NUMERIC.includes(f.kind)) {
    input = el('input', { type: 'number', step: f.kind === 'f32' ? 'any' : '1' });
    if (f.min !== undefined) input.min = f.min;
    if (f.max !== undefined) input.max = f.max;
  } else {
    input = el('input', { type: 'text' });
    if (f.kind === 'text') input.maxLength = f.len - 1;  // the field ends with a NUL
  }
  input.value = f.kind === 'secret' ? '' : text;
  input.dataset.field = f.name;
  input.dataset.orig = input.value;
  input.desc = f;
  const hint = f.kind === 'secret' ? 'write-only: never shown' : f.legal;
  return el('label', { title: f.legal ? 'legal: ' + f.legal : '' },
    el('span', { class: 'name', text: f.name }), input,
    f.unit ? el('span', { class: 'unit', text: f.unit }) : null,
    hint ? el('span', { class: 'legal', text: hint }) : null);
}

function fillForm(form, desc, values) {
  form.replaceChildren(...desc.fields.map((f) => fieldInput(f, values ? values[f.name] : '')));
}

// The fields changed in a form, each checked against its description first. A value the
// description does not allow is refused here, with what is legal, and nothing is sent.
function changedFields(form, shownAs) {
  const out = [], errors = [];
  for (const i of form.querySelectorAll('[data-field]')) {
    i.classList.remove('invalid');
    if (i.type === 'password' ? i.value === '' : i.value === i.dataset.orig) continue;
    const f = i.desc || {};
    const name = shownAs(i.dataset.field);
    let bad = null;
    if (i.validity && i.validity.badInput) bad = 'is not a number';
    else if (i.validity && !i.validity.valid) bad = (i.value === '' ? 'must be given' : i.value + ' is not allowed');
    if (bad) {
      i.classList.add('invalid');
      errors.push(name + ' ' + bad + (f.legal ? '; legal: ' + f.legal : ''));
    } else {
      out.push({ field: i.dataset.field, value: i.value });
    }
  }
  return { out, errors };
}

function typed(v) {
  return /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v === 'true' ? true : v === 'false' ? false : v;
}

// A settings card: a described record, read with 'get' and saved with 'set'. Its form, button
// and result line are ID, ID-apply and ID-result.
async function recordCard(parent, name, title, id = 'set-' + name) {
  const desc = (await records())[name];
  const form = el('form', { class: 'fields', id });
  const result = el('div', { class: 'result', id: id + '-result' });
  const save = el('button', { class: 'primary', text: 'Save ' + name, type: 'button', id: id + '-apply' });
  parent.append(el('div', { class: 'card wide' }, el('h2', { text: title || name }), form,
    el('div', { class: 'row' }, save), result));
  const load = async () => fillForm(form, desc, await api('GET', '/api/get?names=' + name));
  save.addEventListener('click', async () => {
    const { out, errors } = changedFields(form, (f) => name + '.' + f);
    if (errors.length) return show(result, false, errors);
    if (!out.length) return show(result, true, 'Nothing to save.');
    try {
      const r = await api('POST', '/api/set', { assignments: out.map((c) => `${name}.${c.field}=${c.value}`) });
      await load();
      show(result, true, changesText(r));
    } catch (e) {
      show(result, false, explain(e));
    }
  });
  form.addEventListener('submit', (e) => { e.preventDefault(); save.click(); });
  try { await load(); } catch (e) { show(result, false, explain(e)); }
}

// ---- Overview -----------------------------------------------------------------------------

function healthText(h) {
  if (!h) return '';
  if (h.never_polled) return 'never polled: ' + h.never_polled;
  return `last good poll ${h.last_good || 'never'}, failures ${h.failures}`;
}

// The header's name of the device: the firmware line of its identity text.
function deviceName(j) {
  const lines = [].concat(j.identity || []).join('\n').split('\n');
  return (lines.find((l) => l.includes('FW')) || '').trim();
}

async function overview() {
  const s = await api('GET', '/api/status');
  $('device').textContent = deviceName(s);
  $('ov-identity').textContent = s.identity.join('\n');
  $('ov-clock').textContent = s.clock;
  $('ov-uptime').textContent = `up ${Math.round(s.uptime_s)} s`;
  const e = s.error_word;
  $('ov-error').replaceChildren(el('b', { text: e.value }), e.bits.length ? ' ' : ' no errors',
    e.failures ? ` (${e.failures} failures)` : '');
  $('ov-error').className = e.bits.length ? 'bad' : 'ok';
  $('ov-error-bits').replaceChildren(...e.bits.map((b) => el('li', { text: b })));
  $('ov-serial').replaceChildren(
    el('tr', {}, ['Port', 'Mode', 'Protocol', 'Station', 'Baud', 'Parity', 'Data bits', 'Stop bits', 'Line'].map((h) => el('th', { text: h }))),
    ...s.serial.map((p) => el('tr', {}, [p.port, p.mode, p.settings.protocol, p.settings.station, p.settings.baud,
      p.settings.parity, p.settings.data_bits, p.settings.stop_bits, p.settings.port_type].map((v) => el('td', { text: v })))));
  $('ov-ethernet').replaceChildren(
    el('tr', {}, ['Port', 'Address', 'P', 'Modbus UDP', 'Modbus TCP', 'DNP3 TCP', 'DNP3 masters online'].map((h) => el('th', { text: h }))),
    ...s.ethernet.map((n) => {
      const sv = n.services;
      const tcp = (x) => `${x.port}: ${x.listening ? 'listening' : 'closed'}, ${x.connections} open`;
      return el('tr', {}, [n.port, n.present ? `${n.address}/${n.netmask} gw ${n.gateway}` : 'absent', n.P,
        `${sv.modbus_udp.port}: ${sv.modbus_udp.open ? 'open' : 'closed'}`, tcp(sv.modbus_tcp), tcp(sv.dnp3_tcp),
        n.dnp3_masters.length ? n.dnp3_masters.map((m) => `${m.master} → ${m.outstation}`).join(', ') : 'none']
        .map((v) => el('td', { text: v })));
    }));
  const mods = [...s.modules.map((m) => ['', m]), ...s.extra_modules.map((m) => ['extra ', m])];
  $('ov-modules').replaceChildren(
    el('tr', {}, ['Entry', 'Port', 'Unit', 'Function', 'Health'].map((h) => el('th', { text: h }))),
    ...(mods.length ? mods.map(([t, m]) => el('tr', { class: m.health && m.health.never_polled ? 'warn' : '' },
      [t + m.index, m.port, m.unit, m.function, healthText(m.health)].map((v) => el('td', { text: v }))))
      : [el('tr', {}, el('td', { colSpan: 5, class: 'muted', text: 'The module table is empty.' }))]));
}

// ---- Registers --------------------------------------------------------------------------

function rangesOf(text) {
  return text.split(/[\s,]+/).filter(Boolean);
}
function regCells(num, v) {
  const bit = num.length === 5 && (num[0] === '0' || num[0] === '1');
  if (bit) return [String(v), '', ''];
  return [String(v), '0x' + v.toString(16).toUpperCase().padStart(4, '0'), String(v >= 0x8000 ? v - 0x10000 : v)];
}

async function registers() {
  const ranges = rangesOf($('reg-ranges').value);
  if (!ranges.length) return;
  let vals;
  try {
    vals = await api('GET', '/api/read?ranges=' + encodeURIComponent(ranges.join(',')));
  } catch (e) {
    show('reg-result', false, explain(e));
    return;
  }
  $('reg-result').replaceChildren();
  const t = $('reg-table');
  const keys = Object.keys(vals);
  if (t.dataset.keys !== keys.join(',')) {
    t.dataset.keys = keys.join(',');
    t.replaceChildren(el('tr', {}, ['Address', 'Value', 'Hex', 'Signed'].map((h) => el('th', { text: h }))),
      ...keys.map((k) => el('tr', {}, el('td', { text: k }), el('td', { 'data-reg': k }), el('td', { class: 'hex' }), el('td', { class: 'signed' }))));
  }
  for (const k of keys) {
    const cell = t.querySelector(`td[data-reg="${k}"]`);
    const [v, hex, signed] = regCells(k, vals[k]);
    if (cell.textContent !== v && cell.textContent !== '') {
      cell.classList.remove('changed');
      void cell.offsetWidth;
      cell.classList.add('changed');
    }
    cell.textContent = v;
    cell.nextSibling.textContent = hex;
    cell.nextSibling.nextSibling.textContent = signed;
  }
}

async function writeValues(texts, result) {
  try {
    const r = await api('POST', '/api/write', { assignments: texts });
    show(result, true, 'Written: ' + r.written.join(', '));
    return true;
  } catch (e) {
    show(result, false, explain(e));
    return false;
  }
}

// ---- Local I/O --------------------------------------------------------------------------

let CAL = null;
async function localIo() {
  if (!CAL) CAL = (await api('GET', '/api/ai')).channels;
  const v = await api('GET', '/api/read?ranges=30001..30008,10001..10008,00001..00004');
  $('io-ai').replaceChildren(
    el('tr', {}, ['Channel', 'Register', 'Counts', 'Current', 'Calibration'].map((h) => el('th', { text: h }))),
    ...CAL.map((c, i) => {
      const reg = String(30001 + i), n = v[reg];
      const span = c.std_n1 - c.std_n0;
      const ma = n > 0 && span ? c.a0 + ((n - c.std_n0) * (c.a1 - c.a0)) / span : null;
      return el('tr', {}, el('td', { text: `AI${i + 1} (${i})` }), el('td', { text: reg }), el('td', { 'data-reg': reg, text: n }),
        el('td', { text: ma === null ? 'below range' : ma.toFixed(3) + ' mA' }),
        el('td', { class: 'muted', text: `${c.std_n0} = ${c.a0} mA, ${c.std_n1} = ${c.a1} mA` }));
    }));
  $('io-di').replaceChildren(...[...Array(8).keys()].map((i) => {
    const reg = String(10001 + i);
    return el('span', { class: 'lamp ' + (v[reg] ? 'on' : ''), 'data-reg': reg, text: `DI${i + 1} ${reg}` });
  }));
  $('io-do').replaceChildren(...[...Array(4).keys()].map((i) => {
    const reg = '0000' + (i + 1);
    return el('button', { class: 'lamp ' + (v[reg] ? 'on' : ''), 'data-reg': reg, type: 'button', text: `DO${i + 1} ${reg}`,
      onclick: async () => { if (await writeValues([`${reg}=${v[reg] ? 'off' : 'on'}`], 'io-result')) localIo(); } });
  }));
}

// ---- Modules ----------------------------------------------------------------------------

const MOD_KEYS = ['port', 'unit', 'function', 'period', 'local', 'module', 'count'];
const PORTS = [['1', 'serial1'], ['2', 'serial2'], ['3', 'serial3'], ['can', 'can']];

function moduleRow(m) {
  const fn = (RECORDS.modules.fields.find((f) => f.name === 'signal_type') || {});
  const cells = MOD_KEYS.map((k) => {
    let input;
    if (k === 'port') {
      input = el('select', {}, PORTS.map(([v, t]) => el('option', { value: v, text: t })));
    } else if (k === 'function' && fn.names) {
      // Function codes by their names in the description, the code beside.
      input = el('select', {}, fn.names.map((n, i) => el('option', { value: String(fn.codes[i]), text: `${n} (${fn.codes[i]})` })));
      if (!fn.codes.map(String).includes(String(m[k]))) input.append(el('option', { value: String(m[k]), text: String(m[k]) }));
    } else if (k === 'period') {
      input = el('input', { type: 'text', size: 7, title: 'Nms, Ns, Nmin, Nh or once' });
    } else {
      input = el('input', { type: 'number', step: 1, min: k === 'local' || k === 'module' ? 1 : 0 });
    }
    input.dataset.key = k;
    input.value = m[k] === undefined ? '' : String(m[k]);
    return el('td', {}, input);
  });
  const health = el('td', { class: m.health && m.health.never_polled ? 'warn' : '', text: healthText(m.health) });
  const remove = el('button', { type: 'button', text: '✕', title: 'remove this entry', onclick: (e) => { e.target.closest('tr').remove(); renumber(); } });
  return el('tr', { class: 'entry' }, el('td', { class: 'index' }), ...cells, health, el('td', {}, remove));
}
function renumber() {
  [...$('mod-table').querySelectorAll('tr.entry')].forEach((r, i) => { r.firstChild.textContent = i; });
}

async function modules() {
  await records();
  const list = await api('GET', '/api/modules');
  $('mod-table').replaceChildren(
    el('tr', {}, ['#', 'Port', 'Unit', 'Function', 'Period', 'Local', 'Module', 'Count', 'Health', ''].map((h) => el('th', { text: h }))),
    ...list.map(moduleRow));
  renumber();
}
async function moduleHealth() {
  const list = await api('GET', '/api/modules');
  const rows = $('mod-table').querySelectorAll('tr.entry');
  list.forEach((m, i) => {
    if (rows[i]) {
      const h = rows[i].children[MOD_KEYS.length + 1];
      h.textContent = healthText(m.health);
      h.className = m.health && m.health.never_polled ? 'warn' : '';
    }
  });
}

async function loadModules() {
  const entries = [...$('mod-table').querySelectorAll('tr.entry')].map((r) => {
    const e = {};
    for (const i of r.querySelectorAll('[data-key]')) if (i.value !== '') e[i.dataset.key] = typed(i.value);
    return e;
  });
  try {
    const r = await api('POST', '/api/modules', entries);
    const lines = changesText(r);
    for (const w of r.warnings) {
      const fix = w.match(/rtuctl set (\S+)/);
      lines.push(el('div', { class: 'warning' }, 'Warning: ' + w + ' ',
        fix ? el('button', { type: 'button', class: 'fix', text: 'Set ' + fix[1], onclick: async () => {
          try { show('mod-result', true, changesText(await api('POST', '/api/set', { assignments: [fix[1]] }))); } catch (e) { show('mod-result', false, explain(e)); }
        } }) : null));
    }
    await modules();
    show('mod-result', true, lines);
  } catch (e) {
    show('mod-result', false, explain(e));
  }
}

// ---- PID loops --------------------------------------------------------------------------

let PID = null, PID_KEYS = null, TREND = null;
window.rtuTrend = [];

async function pidLoad() {
  if (!PID_KEYS) PID_KEYS = await api('GET', '/api/pid/keys');
  const sel = $('pid-loop');
  if (!sel.options.length) {
    for (let i = 0; i < 16; ++i) sel.append(el('option', { value: i, text: 'loop ' + i }));
    sel.addEventListener('change', () => { window.rtuTrend = []; pidLoad(); });
  }
  const enabled = await api('GET', '/api/pid');
  $('pid-enabled').textContent = 'enabled: ' + (enabled.length ? enabled.map((l) => l.loop).join(', ') : 'none');
  PID = (await api('GET', '/api/pid?loops=' + sel.value))[0];
  $('pid-form').replaceChildren(...PID_KEYS.map((k) => {
    const v = PID[k.name];
    const input = k.name === 'enable'
      ? el('select', {}, ['off', 'on'].map((o) => el('option', { value: o, text: o })))
      : el('input', { type: 'text', size: 8 });
    input.value = v === undefined ? '' : String(v);
    input.dataset.field = k.name;
    input.dataset.orig = input.value;
    return el('label', { title: k.what }, el('span', { class: 'name', text: k.name }), input, el('span', { class: 'legal', text: k.what }));
  }));
}

async function pidApply() {
  const loop = Number($('pid-loop').value);
  const { out } = changedFields($('pid-form'), (f) => f);
  if (!out.length) return show('pid-result', true, 'Nothing to apply.');
  try {
    const r = await api('POST', '/api/pid', { loop, assignments: out.map((c) => `${c.field}=${c.value}`) });
    await pidLoad();
    show('pid-result', true, changesText(r));
  } catch (e) {
    show('pid-result', false, explain(e));
  }
}

// The trend: set point, measured value and output from their registers (a set point
// without a register is the loop's own).
async function pidTrend() {
  if (!PID) return;
  const regs = ['sp_reg', 'pv_reg', 'out_reg'].map((k) => PID[k]).filter((r) => r > 0);
  const v = regs.length ? await api('GET', '/api/read?ranges=' + regs.join(',')) : {};
  const at = (k, own) => (PID[k] > 0 ? v[String(PID[k])] : own);
  const point = [new Date(), at('sp_reg', PID.sp), at('pv_reg', PID.state.pv), at('out_reg', PID.state.out)];
  window.rtuTrend.push(point);
  if (window.rtuTrend.length > 600) window.rtuTrend.shift();
  $('pid-now').textContent = `set point ${point[1]}, measured ${point[2]}, output ${point[3]}`;
  if (typeof Dygraph === 'undefined') return;
  if (!TREND) {
    TREND = new Dygraph($('pid-chart'), window.rtuTrend, {
      labels: ['time', 'set point', 'measured', 'output'], legend: 'always', labelsDiv: $('pid-legend'), height: 280,
      colors: ['#2c7a2c', '#1f5fa8', '#c0582b'], strokeWidth: 2,
    });
  } else {
    TREND.updateOptions({ file: window.rtuTrend });
  }
}

// ---- DNP3 -------------------------------------------------------------------------------

async function dnp() {
  const recs = await records();
  const d = await api('GET', '/api/dnp');
  fillForm($('dnp-channel'), recs.dnp, d.channel);
  $('dnp-json').value = JSON.stringify({ sessions: d.sessions }, null, 2);
  mappingGrid(d.mapping);
  const table = (t, list, empty, keys) => {
    t.replaceChildren(...(list.length
      ? [el('tr', {}, keys.map((k) => el('th', { text: k }))),
        ...list.map((x) => el('tr', {}, keys.map((k) => el('td', { text: typeof x[k] === 'object' ? JSON.stringify(x[k]) : x[k] }))))]
      : [el('tr', {}, el('td', { class: 'muted', text: empty }))]));
  };
  const sessions = d.sessions.map((x) => ({ ...x, points: Object.entries(x.points || {})
    .filter(([, v]) => [].concat(v).length).map(([k, v]) => `${k}: ${[].concat(v).join(', ')}`).join('; ') || 'none' }));
  table($('dnp-sessions'), sessions, 'No session is configured.', ['session', 'master_station', 'unsolAllowed', 'points']);
  if (!$('dnp-ident').children.length) await recordCard($('dnp-ident'), 'dnp_identity', 'Identity', 'dnp-identity');
}

// The mapping entries in use as a grid of inputs from the description of a mapping entry.
const MAP_KEYS = ['modbus_reg', 'data_type', 'swap_type', 'event_class', 'local', 'deadband'];

function mappingRow(m, fresh) {
  const desc = Object.fromEntries(RECORDS.dnp_points.fields.map((f) => [f.name, f]));
  const cells = MAP_KEYS.map((k) => {
    let input;
    if (desc[k]) {
      input = fieldInput(desc[k], m[k]).querySelector('[data-field]');
    } else if (k === 'local') {
      input = el('select', {}, ['false', 'true'].map((o) => el('option', { value: o, text: o === 'true' ? 'local' : 'no' })));
      input.value = String(!!m[k]);
      input.dataset.field = k;
    } else {
      input = el('input', { type: 'number', step: 1, min: 0 });
      input.value = m[k] === undefined ? '' : String(m[k]);
      input.dataset.field = k;
    }
    input.dataset.orig = fresh ? '' : input.value;
    if (input.desc && input.desc.legal) input.title = 'legal: ' + input.desc.legal;
    return el('td', {}, input);
  });
  return el('tr', { class: 'entry', 'data-entry': m.entry }, el('td', { text: m.entry }), ...cells);
}

function mappingGrid(list) {
  $('dnp-mapping').replaceChildren(
    el('tr', {}, ['Entry', 'Register', 'Data type', 'Swap', 'Event class', 'Local', 'Dead band'].map((h) => el('th', { text: h }))),
    ...list.map((m) => mappingRow(m, false)));
}

function mappingApply() {
  const entries = [], errors = [];
  for (const r of $('dnp-mapping').querySelectorAll('tr.entry')) {
    const n = Number(r.dataset.entry);
    const c = changedFields(r, (f) => `map.${n}.${f}`);
    errors.push(...c.errors);
    if (c.out.length) entries.push(Object.assign({ entry: n }, ...c.out.map((x) => ({ [x.field]: typed(x.value) }))));
  }
  if (errors.length) return show('dnp-map-result', false, errors);
  if (!entries.length) return show('dnp-map-result', true, 'Nothing to apply.');
  return dnpPost({ mapping: entries }, 'dnp-map-result');
}

// Sends a part in 'dnp get' form, reads the view again, then shows what changed.
async function dnpPost(body, result) {
  try {
    const r = await api('POST', '/api/dnp', body);
    await dnp();
    show(result, true, changesText(r));
  } catch (e) {
    show(result, false, explain(e));
  }
}

function channelApply() {
  const { out, errors } = changedFields($('dnp-channel'), (f) => 'channel.' + f);
  if (errors.length) return show('dnp-channel-result', false, errors);
  if (!out.length) return show('dnp-channel-result', true, 'Nothing to apply.');
  return dnpPost({ channel: Object.assign({}, ...out.map((c) => ({ [c.field]: typed(c.value) }))) }, 'dnp-channel-result');
}

function sessionsApply() {
  let j;
  try { j = JSON.parse($('dnp-json').value); } catch (e) { return show('dnp-json-result', false, 'Not JSON: ' + e.message); }
  return dnpPost(j, 'dnp-json-result');
}

// ---- Clock and events, settings, backup ---------------------------------------------------

async function clock() {
  $('clk-now').textContent = (await api('GET', '/api/time')).clock;
  if (!$('clk-events').children.length) await recordCard($('clk-events'), 'event', 'Time events', 'events');
}
async function setClock(when) {
  try {
    const r = await api('POST', '/api/time', { when });
    show('clk-result', true, 'The device clock is now ' + r.clock);
    $('clk-now').textContent = r.clock;
  } catch (e) {
    show('clk-result', false, explain(e));
  }
}
async function settings() {
  const s = $('settings');
  if (s.children.length) return;
  const titles = { serial1: 'Serial port 1 (RS-485)', serial2: 'Serial port 2 (RS-485)', serial3: 'Serial port 3 (RS-232)',
    serial4: 'Serial port 4 (RS-232)', net0: 'Ethernet port 0', net1: 'Ethernet port 1', can: 'CAN bus' };
  for (const [name, title] of Object.entries(titles)) await recordCard(s, name, title);
}

async function backupDump() {
  try {
    const r = await fetch('/api/dump', { headers: { 'X-Token': TOKEN } });
    if (!r.ok) {
      const j = await r.json().catch(() => ({}));
      throw new ApiError(r.status, j.kind || 'error', j.error || r.statusText);
    }
    const blob = await r.blob();
    const a = el('a', { href: URL.createObjectURL(blob), download: 'rtu-backup-' + new Date().toISOString().slice(0, 19).replace(/:/g, '') + '.json' });
    document.body.append(a);
    a.click();
    a.remove();
    show('bk-result', true, `Backup downloaded (${blob.size} bytes).`);
  } catch (e) {
    show('bk-result', false, explain(e));
  }
}
async function backupRestore() {
  const f = $('bk-file').files[0];
  if (!f) return show('bk-result', false, 'Choose a backup file first.');
  let j;
  try { j = JSON.parse(await f.text()); } catch (e) { return show('bk-result', false, 'Not a backup: ' + e.message); }
  try {
    const r = await api('POST', '/api/restore', j);
    show('bk-result', true, r.restored.length ? 'Restored: ' + r.restored.join(', ') : 'Nothing to restore: the device already matches.');
  } catch (e) {
    show('bk-result', false, explain(e));
  }
}

// ---- Tabs and refreshing ------------------------------------------------------------------

const TABS = {
  overview: { load: overview, refresh: overview, every: 2000 },
  registers: { load: registers, refresh: registers, every: 1000 },
  io: { load: localIo, refresh: localIo, every: 1000 },
  modules: { load: modules, refresh: moduleHealth, every: 2000 },
  pid: { load: pidLoad, refresh: pidTrend, every: 500 },
  dnp: { load: dnp },
  clock: { load: clock, refresh: async () => { $('clk-now').textContent = (await api('GET', '/api/time')).clock; }, every: 1000 },
  settings: { load: settings },
  backup: {},
};
let current = 'overview', timer = null, busy = false;

async function run(f) {
  if (busy || !f) return;
  busy = true;
  try { await f(); } catch (e) { /* shown by the link state */ } finally { busy = false; }
}

function openTab(name) {
  current = name;
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.tab === name);
  for (const s of document.querySelectorAll('.tab')) s.classList.toggle('active', s.id === 'tab-' + name);
  clearInterval(timer);
  const t = TABS[name];
  busy = false;
  run(t.load);
  if (t.refresh) timer = setInterval(() => { if (!document.hidden) run(t.refresh); }, t.every);
}

document.addEventListener('DOMContentLoaded', () => {
  for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => openTab(b.dataset.tab));
  $('ov-clear').addEventListener('click', async () => {
    try { await api('POST', '/api/errors/clear', {}); show('ov-clear-result', true, 'Cleared.'); overview(); } catch (e) { show('ov-clear-result', false, explain(e)); }
  });
  $('reg-form').addEventListener('submit', (e) => { e.preventDefault(); $('reg-table').dataset.keys = ''; registers(); });
  $('write-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const texts = rangesOf($('write-text').value);
    if (texts.length && (await writeValues(texts, 'write-result'))) registers();
  });
  $('mod-add').addEventListener('click', async () => {
    await records();
    $('mod-table').append(moduleRow({ port: '1', unit: 1, function: 3, period: '1s', local: 40101, module: 40001, count: 1 }));
    renumber();
  });
  $('mod-load').addEventListener('click', loadModules);
  $('mod-reload').addEventListener('click', () => run(modules));
  $('pid-apply').addEventListener('click', pidApply);
  $('pid-form').addEventListener('submit', (e) => { e.preventDefault(); pidApply(); });
  $('dnp-channel-apply').addEventListener('click', channelApply);
  $('dnp-json-apply').addEventListener('click', sessionsApply);
  $('dnp-map-apply').addEventListener('click', mappingApply);
  $('dnp-map-add').addEventListener('click', async () => {
    await records();
    const used = [...$('dnp-mapping').querySelectorAll('tr.entry')].map((r) => Number(r.dataset.entry));
    $('dnp-mapping').append(mappingRow({ entry: used.length ? Math.max(...used) + 1 : 0, modbus_reg: '', data_type: 'int16',
      swap_type: 0, event_class: 0, local: false, deadband: 0 }, true));
  });
  $('dnp-channel').addEventListener('submit', (e) => e.preventDefault());
  $('clk-sync').addEventListener('click', () => setClock(new Date().toISOString().slice(0, 19) + 'Z'));
  $('clk-set').addEventListener('click', () => setClock($('clk-when').value.trim()));
  $('bk-dump').addEventListener('click', backupDump);
  $('bk-restore').addEventListener('click', backupRestore);
  api('GET', '/api/info').then((i) => { $('device').textContent = deviceName(i); }).catch(() => {});
  const wanted = (location.search.match(/tab=(\w+)/) || [])[1];
  openTab(TABS[wanted] ? wanted : 'overview');
});
