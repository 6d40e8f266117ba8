// Building the document, formatting the server's figures, the banner and the
// status lines: what every view of the page shares. Everything the server or
// the library sends is put into the document as text nodes, never parsed as
// markup.

const PICTURE_ACCEPT = '.png,.jpg,.jpeg,image/png,image/jpeg';
const SEP = '　·　';

// The elements of one view by id, looked up once when the view is bound; a
// name the document does not have stops the page at its start.
function byId(...ids) {
  const out = {};
  for (const id of ids) {
    const node = document.getElementById(id);
    if (!node) throw new Error('the page has no element #' + id);
    out[id] = node;
  }
  return out;
}

// Builds an element; strings among the children become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k === 'value') node.value = v;
      else if (k === 'hidden') node.hidden = true;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return node;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function numText(v) {
  return typeof v === 'number' && !Number.isNaN(v) ? String(v) : '—';
}

function fixed(v, digits) {
  return isNum(v) ? v.toFixed(digits) : '—';
}

function fmtBytes(n) {
  if (!isNum(n)) return '—';
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
  return (n / (1024 * 1024)).toFixed(2) + ' MiB';
}

const pad2 = (n) => String(n).padStart(2, '0');

function fmtTime(t) {
  if (t === undefined || t === null || t === '') return '—';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return String(t);
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
    pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

// A time text as milliseconds; one that does not parse counts as the earliest.
function timeValue(t) {
  const v = Date.parse(t);
  return Number.isNaN(v) ? -Infinity : v;
}

function fmtClock(t) {
  const d = new Date(t);
  if (t === undefined || t === null || t === '' || Number.isNaN(d.getTime())) return '—';
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()) + '.' +
    String(d.getMilliseconds()).padStart(3, '0');
}

function splitTags(text) {
  return String(text || '').split(/[,，;；\s]+/).map((s) => s.trim()).filter((s) => s !== '');
}

function gridText(g) {
  return String(g || '').replace(/[xX]/g, '×');
}

function chips(tags, limit) {
  const box = el('div', { class: 'chips' });
  const list = Array.isArray(tags) ? tags : [];
  for (const t of list.slice(0, limit === undefined ? list.length : limit)) {
    box.append(el('span', { class: 'chip', title: t, text: t }));
  }
  return box;
}

function fileSizeLine(file) {
  return file.name + '（' + fmtBytes(file.size) + '）';
}

// A number field read as a number; `or` stands in for 0 and for text that is no number.
function numOr(input, or) {
  const v = Number(input.value);
  return Number.isFinite(v) && v !== 0 ? v : or;
}

function numAsTyped(input) {
  const v = Number(input.value);
  return Number.isFinite(v) ? v : 0;
}

// ---------------------------------------------------------------- banner, status lines, badge

let shell = null;  // the banner and the inbox tab's badge

function bindShell() {
  shell = byId('banner', 'candBadge');
}

let bannerTimer = 0;
// A banner that goes after a while, or stays (until the next one) when it
// tells of something the user still has to act on.
function banner(text, isError, stays) {
  const b = shell.banner;
  b.textContent = text;
  b.classList.toggle('err', !!isError);
  b.hidden = false;
  clearTimeout(bannerTimer);
  if (!stays) bannerTimer = setTimeout(() => { b.hidden = true; }, 4500);
}

function status(node, text, kind) {
  node.textContent = text || '';
  node.classList.toggle('ok', kind === 'ok');
  node.classList.toggle('err', kind === 'err');
}

function setBadge(n) {
  const b = shell.candBadge;
  if (typeof n !== 'number' || !(n > 0)) {
    b.hidden = true;
    return;
  }
  b.textContent = String(Math.trunc(n));
  b.hidden = false;
}
