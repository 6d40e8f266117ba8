// The management page: one script for the library views, the live view, the
// candidate inbox and the settings view. Everything the server or the library
// sends is put into the document as text nodes, never parsed as markup.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  const AUDIO_ACCEPT = '.wav,.wave,.mp3,audio/wav,audio/mpeg';
  const PICTURE_ACCEPT = '.png,.jpg,.jpeg,image/png,image/jpeg';
  const SEP = '　·　';
  const GATE_DBFS = -60;   // the match engine's default silence level
  const METER_MIN_DB = -60;
  const MAX_HITS = 50;

  const state = {
    lib: null,
    search: '',
    sort: 'created_desc',
    currentId: '',
    pendingAudio: null,
    pendingIcon: null,
  };
  const live = {
    es: null,
    running: false,
    source: null,
    peak: -Infinity,
    peakAt: 0,
    events: [],
    lastTickAt: 0,
    tickCount: 0,
    rankRows: [],
    rankEmptyShown: false,
  };
  const candidates = { data: null, busy: false };
  const settings = { config: null, overlay: null, anchor: '' };

  // ---------------------------------------------------------------- helpers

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

  // ---------------------------------------------------------------- requests

  async function request(method, path, body) {
    const init = { method, headers: {} };
    if (body instanceof FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let data;
    if (text !== '') {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = { error: text };
      }
    }
    if (!res.ok) {
      const msg = data && typeof data.error === 'string' && data.error !== '' ? data.error : 'HTTP ' + res.status;
      const err = new Error(msg);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  // Runs one request with its button disabled, so a second click cannot send it twice.
  async function withButton(button, fn) {
    if (button) button.disabled = true;
    try {
      return { ok: true, data: await fn() };
    } catch (err) {
      return { ok: false, err };
    } finally {
      if (button) button.disabled = false;
    }
  }

  // ---------------------------------------------------------------- banner and status lines

  let bannerTimer = 0;
  function banner(text, isError) {
    const b = $('banner');
    b.textContent = text;
    b.classList.toggle('err', !!isError);
    b.hidden = false;
    clearTimeout(bannerTimer);
    bannerTimer = setTimeout(() => { b.hidden = true; }, 4500);
  }

  function status(node, text, kind) {
    node.textContent = text || '';
    node.classList.toggle('ok', kind === 'ok');
    node.classList.toggle('err', kind === 'err');
  }

  function setBadge(n) {
    const b = $('candBadge');
    if (typeof n !== 'number' || !(n > 0)) {
      b.hidden = true;
      return;
    }
    b.textContent = String(Math.trunc(n));
    b.hidden = false;
  }

  // ---------------------------------------------------------------- library

  async function loadLibrary() {
    const d = await request('GET', '/api/library');
    state.lib = d;
    setText($('libSub'), (d.name || '') + SEP + 'schema ' + d.schema + SEP + '创建于 ' + fmtTime(d.createdAt));
    $('figPath').textContent = d.path || '—';
    $('figPathBox').title = d.path || '';
    $('figItems').textContent = numText(d.itemCount);
    $('figBytes').textContent = fmtBytes(d.fileBytes);
    $('figSamples').textContent = numText(d.sampleCount);
    const f = d.feature || {};
    const q = (v) => (v === undefined || v === null || v === '' ? '?' : String(v));
    $('footFeature').textContent = '特征占位（P2）：' + [
      q(f.kind), q(f.sampleRate) + ' Hz', 'frame ' + q(f.frameSize), 'hop ' + q(f.hopSize), q(f.window), 'mel ' + q(f.melBands),
    ].join(' · ');
    const warnings = Array.isArray(d.warnings) ? d.warnings : [];
    if (warnings.length > 0) {
      banner('库文件有 ' + warnings.length + ' 条一致性提示：' + (warnings[0].message || ''), true);
    }
    renderList();
    return d;
  }

  async function ensureLibrary() {
    if (state.lib) return;
    try {
      await loadLibrary();
    } catch (e) {
      // the views that call this work without a library
    }
  }

  function libItems() {
    return state.lib && Array.isArray(state.lib.items) ? state.lib.items : [];
  }

  function timeValue(t) {
    const v = Date.parse(t);
    return Number.isNaN(v) ? -Infinity : v;
  }

  const collator = new Intl.Collator('zh-Hans-CN');

  function renderList() {
    const q = state.search.trim().toLowerCase();
    const all = libItems();
    let shown = all.filter((it) => {
      if (q === '') return true;
      const hay = [it.name || '', (Array.isArray(it.tags) ? it.tags : []).join(' '), it.note || ''].join(' ').toLowerCase();
      return hay.includes(q);
    });
    shown = shown.slice();
    switch (state.sort) {
      case 'created_asc':
        shown.sort((a, b) => timeValue(a.createdAt) - timeValue(b.createdAt));
        break;
      case 'name':
        shown.sort((a, b) => collator.compare(a.name || '', b.name || ''));
        break;
      case 'samples':
        shown.sort((a, b) => (b.sampleCount || 0) - (a.sampleCount || 0));
        break;
      default:
        shown.sort((a, b) => timeValue(b.createdAt) - timeValue(a.createdAt));
    }
    const total = state.lib ? numText(state.lib.itemCount) : '0';
    setText($('listCount'), shown.length + ' / ' + total + ' 条');
    const box = $('cards');
    box.replaceChildren(...shown.map(card));
    $('listEmpty').hidden = shown.length > 0;
  }

  function card(it) {
    const a = el('a', { class: 'card', href: '#/item/' + encodeURIComponent(it.id) });
    a.append(el('img', {
      class: 'card-icon', alt: '', loading: 'lazy',
      src: '/api/items/' + encodeURIComponent(it.id) + '/icon.png?v=' + encodeURIComponent(it.updatedAt || ''),
    }));
    a.append(el('div', { class: 'card-name', text: it.name || '' }));
    a.append(el('div', { class: 'card-meta' },
      el('span', { text: '样本 ' + numText(it.sampleCount) }),
      el('span', { text: '阈值 ' + fixed(it.threshold, 2) })));
    if (Array.isArray(it.tags) && it.tags.length > 0) a.append(chips(it.tags, 4));
    const hints = Array.isArray(it.displayHints) ? it.displayHints : [];
    if (hints.length > 0) {
      a.append(el('div', {
        class: 'card-hints',
        text: hints.map((h) => [gridText(h.grid), h.name || ''].filter((x) => x !== '').join(' ')).join(' · '),
      }));
    }
    return a;
  }

  // ---------------------------------------------------------------- grid-hint editor

  function hintEditor(host) {
    const rows = el('div', { class: 'hint-rows' });
    const add = el('button', { type: 'button', class: 'small', text: '＋ 增加一行' });
    host.replaceChildren(rows, add);
    add.addEventListener('click', () => rows.append(makeRow(null)));

    function drawPicture(row) {
      const btn = row.cwPic;
      if (row.cwBlob) URL.revokeObjectURL(row.cwBlob);
      row.cwBlob = row.cwFile ? URL.createObjectURL(row.cwFile) : '';
      const src = row.cwBlob || row.cwUrl;
      btn.replaceChildren(src ? el('img', { src, alt: '' }) : '+');
    }

    function dropRow(row) {
      if (row.cwBlob) URL.revokeObjectURL(row.cwBlob);
      row.remove();
    }

    function makeRow(h) {
      const row = el('div', { class: 'hint-row' });
      row.cwFile = null;
      row.cwUrl = (h && h.iconUrl) || '';
      row.cwBlob = '';
      const pic = el('button', { type: 'button', class: 'hint-pic', title: '上传对照图' });
      const file = el('input', { type: 'file', accept: PICTURE_ACCEPT, hidden: true });
      const grid = el('input', { type: 'text', class: 'hint-grid', placeholder: '3x2', maxlength: '8' });
      const name = el('input', { type: 'text', class: 'hint-name', placeholder: '物品名', maxlength: '40' });
      const del = el('button', { type: 'button', class: 'small danger', text: '删' });
      grid.value = (h && h.grid) || '';
      name.value = (h && h.name) || '';
      row.cwPic = pic;
      row.cwGrid = grid;
      row.cwName = name;
      pic.addEventListener('click', () => file.click());
      file.addEventListener('change', () => {
        if (file.files && file.files[0]) {
          row.cwFile = file.files[0];
          drawPicture(row);
        }
      });
      del.addEventListener('click', () => {
        dropRow(row);
        if (!rows.firstChild) rows.append(makeRow(null));
      });
      row.append(pic, file, grid, name, del);
      drawPicture(row);
      return row;
    }

    function collectedRows() {
      return Array.from(rows.children).filter((r) => r.cwGrid.value.trim() !== '' || r.cwName.value.trim() !== '');
    }

    return {
      render(hints) {
        for (const r of Array.from(rows.children)) dropRow(r);
        const list = Array.isArray(hints) ? hints : [];
        if (list.length === 0) rows.append(makeRow(null));
        for (const h of list) rows.append(makeRow(h));
      },
      collect() {
        return collectedRows().map((r) => ({ grid: r.cwGrid.value.trim(), name: r.cwName.value.trim() }));
      },
      hasPictures() {
        return collectedRows().some((r) => r.cwFile);
      },
      // Picture k goes with the k-th collected hint, whatever rows were skipped.
      appendPictures(fd) {
        collectedRows().forEach((r, k) => {
          if (r.cwFile) fd.append('hintIcon' + k, r.cwFile);
        });
      },
    };
  }

  // ---------------------------------------------------------------- new item

  let newHints = null;

  function dropZone(zone, input, onFile) {
    zone.addEventListener('click', () => input.click());
    zone.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        input.click();
      }
    });
    for (const ev of ['dragenter', 'dragover']) {
      zone.addEventListener(ev, (e) => {
        e.preventDefault();
        zone.classList.add('drag');
      });
    }
    for (const ev of ['dragleave', 'dragend']) zone.addEventListener(ev, () => zone.classList.remove('drag'));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      zone.classList.remove('drag');
      const f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (f) onFile(f);
    });
    input.addEventListener('change', () => {
      if (input.files && input.files[0]) onFile(input.files[0]);
    });
  }

  let iconPreviewUrl = '';
  function setPendingAudio(f) {
    state.pendingAudio = f;
    $('audioName').textContent = f ? fileSizeLine(f) : '拖到这里，或点击选择文件';
    if (f && $('newName').value.trim() === '') $('newName').value = f.name.replace(/\.[^.]*$/, '');
  }

  function setPendingIcon(f) {
    state.pendingIcon = f;
    if (iconPreviewUrl) URL.revokeObjectURL(iconPreviewUrl);
    iconPreviewUrl = f ? URL.createObjectURL(f) : '';
    const img = $('iconPreview');
    if (iconPreviewUrl) {
      img.src = iconPreviewUrl;
      img.hidden = false;
    } else {
      img.removeAttribute('src');
      img.hidden = true;
    }
    $('iconName').textContent = f ? fileSizeLine(f) : '拖到这里，或点击选择文件';
  }

  function clearNewForm() {
    setPendingAudio(null);
    setPendingIcon(null);
    $('audioInput').value = '';
    $('iconInput').value = '';
    $('newName').value = '';
    $('newTags').value = '';
    $('newThreshold').value = '0.72';
    $('newCooldown').value = '400';
    $('newProfile').value = 'default';
    $('newNote').value = '';
    newHints.render([]);
    status($('newStatus'), '');
  }

  async function submitNew() {
    const st = $('newStatus');
    if (!state.pendingAudio) {
      status(st, '请先选择音频文件', 'err');
      return;
    }
    const name = $('newName').value.trim();
    if (name === '') {
      status(st, '名称必填', 'err');
      return;
    }
    const fd = new FormData();
    fd.append('audio', state.pendingAudio, state.pendingAudio.name);
    fd.append('name', name);
    if (state.pendingIcon) fd.append('icon', state.pendingIcon, state.pendingIcon.name);
    fd.append('tags', $('newTags').value);
    fd.append('note', $('newNote').value);
    fd.append('displayHints', JSON.stringify(newHints.collect()));
    newHints.appendPictures(fd);
    fd.append('threshold', $('newThreshold').value);
    fd.append('cooldownMs', $('newCooldown').value);
    fd.append('profile', $('newProfile').value);
    status(st, '上传中…');
    const r = await withButton($('newSubmit'), () => request('POST', '/api/items', fd));
    if (!r.ok) {
      status(st, '失败：' + r.err.message, 'err');
      banner('新增失败：' + r.err.message, true);
      return;
    }
    const item = r.data || {};
    banner('已添加「' + (item.name || name) + '」，id=' + item.id);
    clearNewForm();
    await loadLibrary().catch(() => {});
    location.hash = '#/item/' + encodeURIComponent(item.id);
  }

  // ---------------------------------------------------------------- item detail

  let detHints = null;
  let detailItem = null;

  async function openDetail(id) {
    state.currentId = id;
    let item;
    try {
      item = await request('GET', '/api/items/' + encodeURIComponent(id));
    } catch (e) {
      banner('加载条目失败：' + e.message, true);
      if (parseRoute().view === 'detail') location.hash = '#/';
      return;
    }
    if (state.currentId !== id) return;
    renderDetail(item);
  }

  function renderDetail(item) {
    detailItem = item;
    const id = item.id;
    $('detIcon').src = '/api/items/' + encodeURIComponent(id) + '/icon.png?v=' + Date.now();
    $('detName').textContent = item.name || '';
    $('detTags').replaceChildren(...chips(item.tags).childNodes);
    $('detMeta').textContent = 'id ' + id + ' · 创建 ' + fmtTime(item.createdAt) + ' · 更新 ' + fmtTime(item.updatedAt) +
      ' · 图标 ' + (item.icon || '');
    $('detNameInput').value = item.name || '';
    $('detTagsInput').value = (Array.isArray(item.tags) ? item.tags : []).join(',');
    $('detThreshold').value = isNum(item.threshold) ? String(item.threshold) : '';
    $('detCooldown').value = isNum(item.cooldownMs) ? String(item.cooldownMs) : '';
    $('detProfile').value = item.profile || 'default';
    $('detNote').value = item.note || '';
    $('detIconInput').value = '';
    detHints.render(item.displayHints);
    status($('detStatus'), '');
    status($('detSampleStatus'), '');
    renderSamples(item);
  }

  function originText(o) {
    const q = (v) => (v === undefined || v === null || v === '' ? '?' : String(v));
    const origin = o || {};
    let s = q(origin.container) + ' · ' + q(origin.sampleRate) + ' Hz · ' + q(origin.channels) + ' ch';
    if (origin.resampled) s += ' （已重采样）';
    if (origin.downmixed) s += ' （已混音）';
    return s;
  }

  function renderSamples(item) {
    const samples = Array.isArray(item.samples) ? item.samples : [];
    $('detSamplesHead').textContent = '样本列表（' + samples.length + '）';
    const id = item.id;
    $('detSamples').replaceChildren(...samples.map((s, i) => {
      const n = i + 1;
      const del = el('button', { type: 'button', class: 'small danger', text: '删除' });
      del.addEventListener('click', () => deleteSample(id, n, del));
      return el('tr', null,
        el('td', { text: String(n) }),
        el('td', { class: 'mono', text: s.file || '' }),
        el('td', { class: 'nowrap', text: isNum(s.lenS) ? s.lenS.toFixed(3) + ' s' : '?' }),
        el('td', { class: 'origin', text: originText(s.origin) }),
        // Date and time wrap as two whole words on narrow windows.
        el('td', { class: 'nowrap when' }, ...fmtTime(s.addedAt).split(' ').flatMap((part, k) => [
          k ? ' ' : null, el('span', { class: 'word', text: part })])),
        el('td', null, el('audio', {
          controls: true, preload: 'none',
          src: '/api/items/' + encodeURIComponent(id) + '/samples/' + n + '.wav',
        })),
        el('td', null, del));
    }));
  }

  async function saveDetail() {
    if (!detailItem) return;
    const id = detailItem.id;
    const st = $('detStatus');
    const body = {
      name: $('detNameInput').value.trim(),
      tags: splitTags($('detTagsInput').value),
      note: $('detNote').value,
      displayHints: detHints.collect(),
      threshold: Number($('detThreshold').value),
      cooldownMs: Number($('detCooldown').value),
      profile: $('detProfile').value.trim() || 'default',
    };
    const icon = $('detIconInput').files && $('detIconInput').files[0];
    let payload = body;
    if (icon || detHints.hasPictures()) {
      payload = new FormData();
      payload.append('patch', JSON.stringify(body));
      if (icon) payload.append('icon', icon, icon.name);
      detHints.appendPictures(payload);
    }
    status(st, '保存中…');
    const r = await withButton($('detSave'), () => request('PATCH', '/api/items/' + encodeURIComponent(id), payload));
    if (!r.ok) {
      status(st, '失败：' + r.err.message, 'err');
      return;
    }
    status(st, '已保存', 'ok');
    banner('已保存修改');
    const newId = (r.data && r.data.id) || id;
    await openDetail(newId);
    status($('detStatus'), '已保存', 'ok');
    loadLibrary().catch(() => {});
  }

  async function deleteItem() {
    if (!detailItem) return;
    const item = detailItem;
    if (!confirm('确定删除条目「' + (item.name || '') + '」？该条目及其所有样本都会从库中移除。')) return;
    const r = await withButton($('detDelete'), () => request('DELETE', '/api/items/' + encodeURIComponent(item.id)));
    if (!r.ok) {
      banner('删除失败：' + r.err.message, true);
      return;
    }
    banner('条目已删除');
    detailItem = null;
    location.hash = '#/';
    loadLibrary().catch(() => {});
  }

  async function addSample() {
    if (!detailItem) return;
    const id = detailItem.id;
    const st = $('detSampleStatus');
    const input = $('detSampleInput');
    const f = input.files && input.files[0];
    if (!f) {
      status(st, '请选择音频文件', 'err');
      return;
    }
    const fd = new FormData();
    fd.append('audio', f, f.name);
    status(st, '上传中…');
    const r = await withButton($('detAddSample'), () => request('POST', '/api/items/' + encodeURIComponent(id) + '/samples', fd));
    if (!r.ok) {
      status(st, '失败：' + r.err.message, 'err');
      return;
    }
    const item = r.data || {};
    if (detailItem && detailItem.id === id) {
      detailItem = item;
      renderSamples(item);
    }
    input.value = '';
    status(st, '已追加（共 ' + (Array.isArray(item.samples) ? item.samples.length : 0) + ' 个）', 'ok');
    loadLibrary().catch(() => {});
  }

  async function deleteSample(id, n, button) {
    if (!confirm('删除样本 ' + n + '？剩余样本会重新编号。')) return;
    const r = await withButton(button, async () => {
      await request('DELETE', '/api/items/' + encodeURIComponent(id) + '/samples/' + n);
      return request('GET', '/api/items/' + encodeURIComponent(id));
    });
    if (!r.ok) {
      banner('删除样本失败：' + r.err.message, true);
      return;
    }
    if (detailItem && detailItem.id === id) {
      detailItem = r.data;
      renderSamples(r.data);
    }
    banner('样本已删除');
    loadLibrary().catch(() => {});
  }

  // ---------------------------------------------------------------- live view

  function meterPos(level) {
    if (!isNum(level)) return 0;
    return Math.min(100, Math.max(0, (level - METER_MIN_DB) / -METER_MIN_DB * 100));
  }

  function setFill(node, pct) {
    const v = 'inset(0 ' + (100 - pct).toFixed(2) + '% 0 0)';
    if (node.style.clipPath !== v) node.style.clipPath = v;
  }

  function setLeft(node, pct) {
    const v = pct.toFixed(2) + '%';
    if (node.style.left !== v) node.style.left = v;
  }

  function deviceOptions(select, d, keep) {
    const prev = keep !== undefined ? keep : select.value;
    const opts = [el('option', { value: '', text: '默认端点（系统默认播放设备）' })];
    const devices = d && Array.isArray(d.devices) ? d.devices : [];
    for (const dev of devices) {
      let label = '[' + dev.index + '] ' + (dev.name || '');
      if (dev.default) label += '（当前默认）';
      if (dev.defaultComms) label += '（通信默认）';
      opts.push(el('option', { value: dev.name || '', text: label }));
    }
    select.replaceChildren(...opts);
    if (Array.from(select.options).some((o) => o.value === prev)) select.value = prev;
    else select.value = '';
  }

  function fillThresholdSelect() {
    const sel = $('thrItem');
    const prev = sel.value;
    const items = libItems();
    if (items.length === 0) {
      sel.replaceChildren(el('option', { value: '', text: '（库里还没有条目）' }));
      return;
    }
    sel.replaceChildren(...items.map((it) => el('option', {
      value: it.id, text: (it.name || '') + '（阈值 ' + fixed(it.threshold, 2) + '）',
    })));
    sel.value = items.some((it) => it.id === prev) ? prev : items[0].id;
    syncThresholdSlider();
  }

  function syncThresholdSlider() {
    const it = libItems().find((x) => x.id === $('thrItem').value);
    if (!it || !isNum(it.threshold)) return;
    $('thrRange').value = String(it.threshold);
    $('thrValue').textContent = Number($('thrRange').value).toFixed(2);
  }

  async function applyThreshold() {
    const st = $('thrStatus');
    const id = $('thrItem').value;
    if (!id) {
      status(st, '请先选择一个条目', 'err');
      return;
    }
    status(st, '保存中…');
    const value = Number($('thrRange').value);
    const r = await withButton($('thrApply'),
      () => request('PATCH', '/api/items/' + encodeURIComponent(id), { threshold: value }));
    if (!r.ok) {
      status(st, '失败：' + r.err.message, 'err');
      return;
    }
    status(st, '已保存（' + fixed(r.data && r.data.threshold, 2) + '），实时链路立即生效', 'ok');
    await loadLibrary().catch(() => {});
    fillThresholdSelect();
  }

  async function enterLive() {
    await ensureLibrary();
    fillThresholdSelect();
    try {
      const d = await request('GET', '/api/live/devices');
      deviceOptions($('liveDevice'), d);
      if (d && d.error) showLiveError('设备枚举失败（可改用文件回放）：' + d.error);
    } catch (e) {
      deviceOptions($('liveDevice'), null);
      showLiveError('设备枚举失败：' + e.message);
    }
    try {
      applyLiveState(await request('GET', '/api/live'));
    } catch (e) {
      showLiveError('读取状态失败：' + e.message);
    }
  }

  function showLiveError(text) {
    const node = $('liveError');
    node.textContent = text || '';
    node.hidden = !text;
  }

  function setLiveButtons(running) {
    $('liveStart').disabled = running;
    $('liveStop').disabled = !running;
  }

  function applyLiveState(s) {
    if (!s) return;
    live.source = s;
    live.running = !!s.running;
    setLiveButtons(live.running);
    if (s.source) {
      $('liveSource').textContent = (live.running ? '运行中' : '已停止') + '：' + s.source + '　库 ' + (s.library || '—');
    }
    if (s.error) showLiveError(s.error);
    const hits = Array.isArray(s.events) ? s.events : [];
    if (hits.length > 0 && live.events.length === 0) {
      live.events = hits.slice(0, MAX_HITS);
      renderTimeline();
      renderHitPanel(live.events[0]);
    }
    if (s.tick) renderTick(s.tick);
    else if (s.stats) renderStats(s.stats, false);
    if (live.running && !live.es) connectStream();
  }

  async function startLive() {
    showLiveError('');
    const tick = Number($('liveTick').value);
    const top = Number($('liveTop').value);
    const body = {
      device: $('liveDevice').value,
      wav: $('liveWav').value.trim(),
      tickMs: Number.isFinite(tick) && tick !== 0 ? tick : 50,
      topN: Number.isFinite(top) && top !== 0 ? top : 8,
    };
    const r = await withButton($('liveStart'), () => request('POST', '/api/live/start', body));
    if (!r.ok) {
      showLiveError('启动失败：' + r.err.message);
      return;
    }
    live.events = [];
    renderTimeline();
    renderHitPanel(null);
    // Connected before the state is applied, so applying it opens no second stream.
    connectStream();
    applyLiveState(r.data);
    banner('实时识别已开始');
  }

  async function stopLive() {
    const r = await withButton($('liveStop'), () => request('POST', '/api/live/stop'));
    if (!r.ok) {
      setLiveButtons(live.running);
      showLiveError('停止失败：' + r.err.message);
      return;
    }
    closeStream();
    applyLiveState(r.data);
    banner('实时识别已停止');
  }

  function closeStream() {
    if (live.es) {
      live.es.close();
      live.es = null;
    }
    live.running = false;
    setLiveButtons(false);
  }

  function parseData(ev) {
    try {
      return JSON.parse(ev.data);
    } catch (e) {
      return null;
    }
  }

  function connectStream() {
    if (live.es) live.es.close();
    const es = new EventSource('/api/live/stream');
    live.es = es;
    es.addEventListener('hello', (ev) => {
      const d = parseData(ev);
      if (!d) return;
      live.running = !!d.running;
      $('liveStart').disabled = true;
      $('liveStop').disabled = false;
      const fp = String(d.fingerprint || '');
      $('liveSource').textContent = '运行中：' + (d.source || d.device || '（未知音源）') + '　库 ' + (d.library || '—') +
        '　指纹 ' + fp.slice(0, 12) + '…';
    });
    es.addEventListener('tick', (ev) => {
      const t = parseData(ev);
      if (!t) return;
      live.tickCount++;
      live.lastTickAt = Date.now();
      if (t.event) addHit(t.event);
      renderTick(t);
    });
    es.addEventListener('event', (ev) => {
      const h = parseData(ev);
      if (h) addHit(h);
    });
    es.addEventListener('recall', (ev) => {
      const c = parseData(ev);
      if (!c) return;
      const known = candidates.data && typeof candidates.data.count === 'number' ? candidates.data.count : 0;
      const n = known + 1;
      setBadge(n);
      banner('已保存候选项 ' + c.id + '（' + fixed(c.seconds, 2) + ' 秒，峰值 ' +
        (isNum(c.peakDbfs) ? c.peakDbfs.toFixed(2) : '-∞') + ' dBFS）');
      if (location.hash === '#/candidates') enterInbox(null).catch(() => {});
      else if (candidates.data) candidates.data.count = n;
    });
    es.addEventListener('state', (ev) => {
      const d = parseData(ev);
      if (!d || d.running !== false) return;
      closeStream();
      $('liveSource').textContent = d.error ? '会话结束：' + d.error : '会话已结束。';
      request('GET', '/api/live').then(applyLiveState, () => {});
    });
    es.addEventListener('error', () => {
      if (live.es === es && live.running) showLiveError('SSE 连接中断，正在重连…');
    });
  }

  function renderTick(t) {
    const level = t.level;
    const den = t.denoised;
    setText($('levelText'), isNum(level) ? level.toFixed(1) + ' dBFS' : '静音（-∞）');
    setFill($('levelFill'), meterPos(level));
    let dt = isNum(den) ? den.toFixed(1) + ' dBFS' : '—';
    if (isNum(level) && isNum(den) && level - den >= 0.05) dt += '（压低 ' + (level - den).toFixed(1) + ' dB）';
    setText($('denoisedText'), dt);
    setFill($('denoisedFill'), meterPos(den));

    // Peak hold: 1.5 s, then falling at 20 dB/s.
    const now = Date.now();
    const past = (now - live.peakAt) / 1000 - 1.5;
    let shown = live.peak - (past > 0 ? 20 * past : 0);
    if (isNum(level) && level > shown) {
      live.peak = level;
      live.peakAt = now;
      shown = level;
    }
    setLeft($('levelPeak'), meterPos(shown));
    renderRanking(Array.isArray(t.top) ? t.top : [], !!t.silent);
    renderStats(t.stats, !!t.silent);
  }

  function scoreColour(s) {
    const t = Math.min(1, Math.max(0, (s - 0.5) / 0.45));
    return 'hsl(' + (210 - 150 * t).toFixed(1) + ', 70%, ' + (38 + 18 * t).toFixed(1) + '%)';
  }

  function renderRanking(top, silent) {
    const box = $('ranking');
    if (top.length === 0) {
      if (!live.rankEmptyShown) {
        box.replaceChildren(el('p', { class: 'dim', text: '还没有分数（静音或索引为空）。' }));
        live.rankEmptyShown = true;
        live.rankRows = [];
      }
      return;
    }
    if (live.rankEmptyShown || live.rankRows.length !== top.length) {
      live.rankEmptyShown = false;
      live.rankRows = top.map((_, i) => {
        const name = el('div', { class: 'rank-name' });
        const fill = el('div', { class: 'rank-fill' });
        const score = el('div', { class: 'rank-score mono' });
        const row = el('div', { class: 'rank-row' + (i === 0 ? ' leader' : '') },
          name, el('div', { class: 'rank-bar' }, fill), score);
        return { row, name, fill, score };
      });
      box.replaceChildren(...live.rankRows.map((r) => r.row));
    }
    top.forEach((h, i) => {
      const r = live.rankRows[i];
      const s = isNum(h.score) ? h.score : 0;
      setText(r.name, '#' + (i + 1) + ' ' + (h.name || ''));
      if (r.name.title !== (h.id || '')) r.name.title = h.id || '';
      const w = (Math.min(1, Math.max(0, s)) * 100).toFixed(1) + '%';
      if (r.fill.style.width !== w) r.fill.style.width = w;
      const c = scoreColour(s);
      if (r.fill.style.backgroundColor !== c) r.fill.style.backgroundColor = c;
      r.fill.classList.toggle('silent', silent);
      setText(r.score, s.toFixed(4));
    });
  }

  function renderStats(s, silent) {
    if (!s) return;
    const n = (v) => (isNum(v) ? v : 0);
    const budget = isNum(s.budgetMs) ? s.budgetMs : 10;
    const parts = [
      '块 ' + n(s.blocks),
      '音频 ' + n(s.audioSeconds).toFixed(1) + ' s',
      '窗口 ' + n(s.windows),
      'tick ' + n(s.ticks),
      '命中 ' + n(s.events),
      '丢帧 ' + n(s.dropped),
      '单块 平均 ' + n(s.avgBlockMs).toFixed(2) + ' ms / 峰值 ' + n(s.maxBlockMs).toFixed(2) + ' ms',
      '每 20 ms 音频 ' + n(s.msPer20msAudio).toFixed(2) + ' ms（预算 ' + budget + ' ms）',
      '堆 ' + fmtBytes(s.heapInuseBytes),
    ];
    if (silent) parts.push('本 tick 静音（沿用上一次排名）');
    setText($('liveStats'), parts.join(SEP));
    const warn = [];
    if (n(s.dropped) > 0) warn.push('⚠ 有 ' + s.dropped + ' 个音频块因处理不过来被丢弃（面板仍可用，但可能漏掉命中）');
    if (n(s.msPer20msAudio) > budget) {
      warn.push('⚠ 每 20 ms 音频耗时 ' + s.msPer20msAudio.toFixed(2) + ' ms，超过预算 ' + budget + ' ms');
    }
    if (n(s.windows) > 0 && n(s.silentWindows) >= s.windows) {
      warn.push('⚠ 至今所有窗口都低于静音门限：检查采集端点是不是选错了');
    }
    setText($('liveWarn'), warn.join('　'));
  }

  function sameHit(a, b) {
    return a.t === b.t && a.id === b.id && a.score === b.score;
  }

  function addHit(h) {
    // A hit on a tick's own hop arrives twice: as "event" and inside the "tick".
    if (live.events.slice(0, 4).some((e) => sameHit(e, h))) return;
    live.events.unshift(h);
    if (live.events.length > MAX_HITS) live.events.length = MAX_HITS;
    renderTimeline();
    renderHitPanel(h);
    banner('命中「' + (h.hint || h.name || '') + '」相似度 ' + fixed(h.score, 3));
  }

  function hitIcon(h) {
    return h.iconUrl || '/api/items/' + encodeURIComponent(h.id || '') + '/icon.png';
  }

  function renderHitPanel(h) {
    const box = $('hitPanel');
    if (!h) {
      box.replaceChildren(el('p', { class: 'dim', text: '还没有命中。点上面的「开始」，在游戏里制造声音。' }));
      return;
    }
    let line = '相似度 ' + fixed(h.score, 3);
    if (h.hint) line += '　' + h.hint;
    const parts = [el('div', { class: 'hit-head' },
      el('img', { src: hitIcon(h), alt: '' }),
      el('div', null,
        el('div', { class: 'hit-title', text: h.className || h.name || '—' }),
        el('div', { class: 'dim', text: line })))];
    const hints = Array.isArray(h.displayHints) ? h.displayHints : [];
    if (hints.length === 0) {
      parts.push(el('p', { class: 'dim', text: '该条目没有格子对照（唯一类或未配置）。' }));
    } else {
      const groupBox = el('div', { class: 'hit-groups' });
      const groups = new Map();
      for (const hint of hints) {
        const key = String(hint.grid || '').toLowerCase().replace(/×/g, 'x').replace(/\s+/g, '');
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(hint);
      }
      for (const [key, list] of groups) {
        const cards = list.map((hint) => el('div', { class: 'hit-card' },
          hint.iconUrl ? el('img', { class: 'hit-card-pic', src: hint.iconUrl, alt: '' })
            : el('div', { class: 'hit-card-pic placeholder' }),
          el('div', { class: 'hit-card-name', text: hint.name || '' })));
        groupBox.append(el('div', { class: 'hit-group' },
          el('div', { class: 'hit-group-label mono', text: key === '' ? '未标注格子' : gridText(key) }),
          el('div', { class: 'hit-cards' }, ...cards)));
      }
      parts.push(groupBox);
    }
    box.replaceChildren(...parts);
  }

  function renderTimeline() {
    $('timelineHead').textContent = '命中时间线（' + live.events.length + '）';
    const known = new Set(libItems().map((it) => it.id));
    $('timeline').replaceChildren(...live.events.map((h, i) => {
      const line = fmtClock(h.t) +
        '　分数 ' + fixed(h.score, 4) +
        '　margin ' + (isNum(h.margin) ? h.margin.toFixed(3) : '—') +
        '　电平 ' + (isNum(h.level) ? h.level.toFixed(1) : '-∞') +
        ' dBFS　音频位置 ' + (isNum(h.audioMs) ? Math.round(h.audioMs) : 0) + ' ms';
      const actions = el('div', { class: 'hit-entry-actions' });
      if (known.has(h.id)) {
        const open = el('button', { type: 'button', class: 'small', text: '打开条目' });
        open.addEventListener('click', () => { location.hash = '#/item/' + encodeURIComponent(h.id); });
        actions.append(open);
      }
      const reg = el('button', {
        type: 'button', class: 'small',
        title: '如果最近的候选项还在收件箱里，直接跳到它的录入表单（否则退回手动新增）', text: '注册成条目',
      });
      reg.addEventListener('click', () => registerHit(h, reg));
      actions.append(reg);
      return el('div', { class: 'hit-entry' + (i === 0 ? ' newest' : '') },
        el('span', { text: '🔔' }),
        el('div', { class: 'hit-entry-body' },
          el('div', { class: 'hit-entry-title', text: h.hint || h.name || '' }),
          el('div', { class: 'hit-entry-line mono', text: line })),
        actions);
    }));
  }

  async function registerHit(h, button) {
    const r = await withButton(button, () => request('GET', '/api/candidates'));
    if (r.ok && r.data) {
      setBadge(r.data.count);
      const items = Array.isArray(r.data.items) ? r.data.items : [];
      if (items.length > 0) {
        candidates.data = r.data;
        banner('收件箱里有候选项，已跳到它的录入表单（名称已按命中预填）');
        location.hash = '#/candidates/' + encodeURIComponent(items[0].id);
        return;
      }
    }
    clearNewForm();
    $('newName').value = h.name || '';
    $('newTags').value = '实时命中';
    const when = h.t ? fmtTime(h.t) : fmtTime(new Date().toISOString());
    $('newNote').value = '实时打分面板命中：分数 ' + fixed(h.score, 4) +
      '，margin ' + (isNum(h.margin) ? h.margin.toFixed(3) : '—') +
      '，电平 ' + (isNum(h.level) ? h.level.toFixed(1) : '-∞') + ' dBFS' +
      '，时间 ' + when + '。\n' +
      '音频请在这里上传（收件箱里还没有候选项，按一下回溯热键就能自动存下来）。';
    location.hash = '#/new';
    banner('收件箱里没有候选项，已预填名称，请选择这次命中对应的音频文件');
  }

  // ---------------------------------------------------------------- candidate inbox

  function applyRecallState(d) {
    $('candSave').disabled = !d.available || candidates.busy;
    const ring = isNum(d.ringSeconds) && d.ringSeconds !== 0 ? d.ringSeconds : null;
    if (ring !== null) $('candSave').textContent = '立即保存最近 ' + ring + ' 秒';
    $('candState').textContent = [
      '热键 ' + (d.hotkey || '—') + '：' + (d.hotkeyRegistered ? '注册成功' : '未注册'),
      '环形缓冲 ' + numText(d.ringSeconds) + ' 秒（当前已覆盖 ' + numText(d.coveredSeconds) + ' 秒）',
      '收件箱 ' + numText(d.count) + ' / ' + numText(d.maxFiles) + ' 个',
      '目录 ' + (d.dir || '—'),
    ].join(SEP);
    $('candNote').textContent = '按热键（不需要切出游戏）或点「立即保存」，音频立刻落盘为候选项；' +
      (d.available ? '在下面填个名字就入库了。' : (d.note || '本进程没有启用回溯保存。'));
    $('candHotkey').value = d.hotkey || '—';
    $('candRing').value = numText(d.ringSeconds) + ' 秒';
  }

  function peakText(p) {
    return isNum(p) ? p.toFixed(2) + ' dBFS' : '-∞ dBFS（数字静音）';
  }

  function candidateNote(c) {
    let s = '回溯保存候选项 ' + c.id + '：' + fixed(c.seconds, 2) + ' 秒，峰值 ' +
      (isNum(c.peakDbfs) ? c.peakDbfs.toFixed(2) + ' dBFS' : '-∞（数字静音）');
    if (c.guessId) {
      s += '，保存瞬间的 top-1 是「' + (c.guessName || c.guessId) + '」分数 ' + (isNum(c.guessScore) ? c.guessScore : 0).toFixed(4);
    }
    if (c.source) s += '，来源 ' + c.source;
    return s + '。';
  }

  function candidateCard(c) {
    let guess = '无猜测';
    if (c.guessId) {
      guess = '猜测 ' + (c.guessName || c.guessId) + (isNum(c.guessScore) ? ' ' + c.guessScore.toFixed(3) : '');
    }
    let line = fmtTime(c.createdAt) + '　时长 ' + fixed(c.seconds, 2) + ' 秒　峰值 ' + peakText(c.peakDbfs) + '　' + guess;
    if (c.source) line += '　来源 ' + c.source;

    const name = el('input', { type: 'text' });
    name.value = c.guessName || '';
    const tags = el('input', { type: 'text' });
    tags.value = c.guessName ? '实时命中' : '';
    const icon = el('input', { type: 'file', accept: PICTURE_ACCEPT });
    const note = el('textarea', { rows: '2' });
    note.value = candidateNote(c);
    const hintHost = el('div', { class: 'hint-editor' });
    const hints = hintEditor(hintHost);
    hints.render([]);
    const mode = el('select');
    mode.append(el('option', { value: '', text: '新建条目' }));
    for (const it of libItems()) {
      mode.append(el('option', { value: it.id, text: '追加到「' + (it.name || '') + '」（' + numText(it.sampleCount) + ' 个样本）' }));
    }
    const submit = el('button', { type: 'button', class: 'primary', text: '提交入库' });
    const discard = el('button', { type: 'button', class: 'danger', text: '丢弃' });
    const st = el('span', { class: 'status' });

    const card = el('div', { class: 'panel cand-card' },
      el('div', { class: 'cand-id mono', text: c.id }),
      el('div', { class: 'cand-line', text: line }),
      el('audio', { class: 'cand-player', controls: true, preload: 'none', src: '/api/candidates/' + encodeURIComponent(c.id) + '.wav' }),
      el('div', { class: 'grid3' },
        el('label', { class: 'field' }, el('span', { text: '名称' }), name),
        el('label', { class: 'field' }, el('span', { text: '标签（逗号分隔）' }), tags),
        el('label', { class: 'field' }, el('span', { text: '图标（png / jpg，可选）' }), icon)),
      el('label', { class: 'field' }, el('span', { text: '备注' }), note),
      el('div', { class: 'field' }, el('span', { text: '格子对照（新建条目时可选）' }), hintHost),
      el('div', { class: 'cand-actions' },
        el('label', { class: 'field' }, el('span', { text: '入库方式' }), mode),
        submit, discard, st));
    card.cwId = c.id;
    card.cwName = name;

    discard.addEventListener('click', async () => {
      if (!confirm('丢弃候选项 ' + c.id + '？这段音频会被删除。')) return;
      const r = await withButton(discard, () => request('DELETE', '/api/candidates/' + encodeURIComponent(c.id)));
      if (!r.ok) {
        status(st, '失败：' + r.err.message, 'err');
        return;
      }
      banner('候选项已丢弃');
      enterInbox(null).catch(() => {});
    });

    submit.addEventListener('click', async () => {
      const target = mode.value;
      const nm = name.value.trim();
      if (target === '' && nm === '') {
        status(st, '新建条目必须填名称', 'err');
        return;
      }
      const body = { name: nm, tags: splitTags(tags.value), note: note.value, targetItemId: target };
      if (target === '') body.displayHints = hints.collect();
      const fd = new FormData();
      fd.append('promote', JSON.stringify(body));
      const f = icon.files && icon.files[0];
      if (f) fd.append('icon', f, f.name);
      if (target === '') hints.appendPictures(fd);
      status(st, '提交中…');
      const r = await withButton(submit, () => request('POST', '/api/candidates/' + encodeURIComponent(c.id) + '/promote', fd));
      if (!r.ok) {
        status(st, '失败：' + r.err.message, 'err');
        banner('入库失败：' + r.err.message, true);
        return;
      }
      const d = r.data || {};
      const id = d.id || (d.item && d.item.id) || '';
      banner(d.message || '已入库（id=' + id + '）');
      await loadLibrary().catch(() => {});
      await enterInbox(null).catch(() => {});
      if (d.action === 'created') location.hash = '#/item/' + encodeURIComponent(id);
    });
    return card;
  }

  async function enterInbox(focusId, keepStatus) {
    if (!keepStatus) status($('candStatus'), '');
    await ensureLibrary();
    let d;
    try {
      d = await request('GET', '/api/candidates');
    } catch (e) {
      status($('candStatus'), '读取候选项失败：' + e.message, 'err');
      throw e;
    }
    candidates.data = d;
    setBadge(d.count);
    applyRecallState(d);
    const items = Array.isArray(d.items) ? d.items : [];
    const list = $('candList');
    list.replaceChildren(...items.map(candidateCard));
    $('candEmpty').hidden = items.length > 0;
    fillThresholdSelect();
    if (focusId) {
      const card = Array.from(list.children).find((c) => c.cwId === focusId);
      if (!card) {
        banner('候选项 ' + focusId + ' 已经不在收件箱里了（可能已被录入或丢弃）', true);
      } else {
        card.classList.add('focus');
        card.scrollIntoView({ behavior: 'smooth', block: 'center' });
        card.cwName.focus({ preventScroll: true });
      }
    }
  }

  async function saveNow() {
    if (candidates.busy) return;
    candidates.busy = true;
    const btn = $('candSave');
    const st = $('candStatus');
    btn.disabled = true;
    status(st, '正在保存…');
    let saved = false;
    try {
      const d = await request('POST', '/api/recall/trigger', { source: 'api' });
      const c = d && d.candidate;
      if (c) {
        banner('已保存候选项 ' + c.id + '（' + fixed(c.seconds, 2) + ' 秒，峰值 ' +
          (isNum(c.peakDbfs) ? c.peakDbfs.toFixed(2) : '-∞') + ' dBFS）');
      } else {
        banner('已保存候选项');
      }
      status(st, '已保存', 'ok');
      saved = true;
    } catch (e) {
      status(st, '保存失败：' + e.message, 'err');
      banner('保存失败：' + e.message, true);
    } finally {
      candidates.busy = false;
      btn.disabled = false;
    }
    if (saved) await enterInbox(null, true).catch(() => {});
  }

  // ---------------------------------------------------------------- settings

  function chooseAnchor(a) {
    settings.anchor = a || '';
    for (const b of $('setAnchors').querySelectorAll('button')) {
      b.classList.toggle('chosen', b.dataset.anchor === settings.anchor);
    }
  }

  function orValue(v, dflt) {
    return numText(v) === '—' ? dflt : v;
  }

  function sizeText() {
    $('setSizeText').textContent = $('setSize').value + ' px';
  }

  function opacityText() {
    $('setOpacityText').textContent = Number($('setOpacity').value).toFixed(2);
  }

  function applyConfig(answer) {
    settings.config = answer;
    const c = answer.config || {};
    const ov = c.overlay || {};
    const hk = c.hotkeys || {};
    const rc = c.recall || {};
    const nz = c.noise || {};
    $('setX').value = String(orValue(ov.x, 0));
    $('setY').value = String(orValue(ov.y, 0));
    $('setMargin').value = String(orValue(ov.margin, 0));
    const size = orValue(ov.size, 96);
    const slider = $('setSize');
    if (size > Number(slider.max)) slider.max = String(size);
    slider.value = String(size);
    sizeText();
    $('setOpacity').value = String(orValue(ov.opacity, 1));
    opacityText();
    $('setDuration').value = String(orValue(ov.durationMs, 1150));
    $('setFadeIn').value = String(orValue(ov.fadeInMs, 0));
    $('setFadeOut').value = String(orValue(ov.fadeOutMs, 0));
    $('setMaxSim').value = String(orValue(ov.maxSimultaneous, 1));
    $('setShowName').checked = !!ov.showName;
    $('setShowScore').checked = !!ov.showScore;
    $('setShowAll').checked = !!ov.showAll;
    $('setToggleKey').value = hk.toggleOverlay || 'none';
    chooseAnchor(ov.anchor || '');
    $('setRecallKey').value = hk.recallLabel || 'none';
    $('setRecallSeconds').value = String(orValue(rc.seconds, 3));
    $('setRecallMax').value = String(orValue(rc.maxFiles, 200));
    $('setRecallDir').value = rc.dir || 'data/candidates';
    $('setRecallEnabled').checked = rc.enabled !== false;
    $('setNoiseMethod').value = nz.method || 'subtract';
    if ($('setNoiseMethod').value === '') $('setNoiseMethod').value = 'subtract';
    $('setHighPass').value = String(orValue(nz.highPassHz, 120));
    $('setStrength').value = String(orValue(nz.strength, 1.5));
    $('setGainFloor').value = String(orValue(nz.gainFloorDb, -8));
    $('setGateMargin').value = String(orValue(nz.gateMarginDb, 4));
    $('setGateFloor').value = String(orValue(nz.gateFloorDbfs, -70));
    $('setAdaptive').checked = nz.adaptiveGate !== false;
    $('setNoiseState').textContent = '当前：' + (nz.method || 'subtract') + '　高通 ' + numText(nz.highPassHz) +
      ' Hz　强度 ' + numText(nz.strength) + '　自适应门限 ' + (nz.adaptiveGate ? '开' : '关') +
      '（裕量 ' + numText(nz.gateMarginDb) + ' dB）';
    $('setConfigFile').textContent = '配置文件：' + (answer.path || '') + SEP + '来源 ' + (answer.source || '') +
      (answer.writable ? '' : SEP + '不可写');
  }

  function hex32(v) {
    return isNum(v) ? '0x' + (v >>> 0).toString(16).toUpperCase() : '—';
  }

  function applyOverlay() {
    const ov = settings.overlay;
    if (!ov) return;
    const available = !!ov.available;
    $('setOverlaySave').disabled = !available;
    $('setPreview').disabled = !available;
    $('setVisible').disabled = !available;
    $('setVisible').textContent = ov.visible ? '隐藏悬浮窗' : '显示悬浮窗';
    const note = available ? '' : (ov.note || '本进程没有创建悬浮窗，配置仍可编辑保存。');
    $('setOverlayNote').textContent = note;
    $('setOverlayNote').hidden = note === '';
    const st = ov.state || {};
    let hk = (ov.hotkey || 'none') + SEP;
    if (!available) hk += '（本进程没有悬浮窗）';
    else hk += (st.hotkeyRegistered ? '成功' : '未注册') + (st.hotkeyError ? '：' + st.hotkeyError : '');
    $('setHotkeyRO').value = hk;

    const sel = $('setMonitor');
    const prev = sel.value;
    const monitors = Array.isArray(st.monitors) ? st.monitors : [];
    if (monitors.length === 0) {
      sel.replaceChildren(el('option', { value: '', text: '（没有显示器信息）' }));
    } else {
      sel.replaceChildren(...monitors.map((m) => el('option', {
        value: String(m.index), text: m.label || '#' + m.index + ' ' + (m.device || ''),
      })));
    }
    const cfgOverlay = settings.config && settings.config.config && settings.config.config.overlay;
    let want = cfgOverlay && isNum(cfgOverlay.monitor) ? cfgOverlay.monitor
      : (ov.config && isNum(ov.config.monitor) ? ov.config.monitor : null);
    want = want !== null ? String(want) : (prev || '0');
    if (Array.from(sel.options).some((o) => o.value === want)) sel.value = want;

    if (!available) {
      $('setOverlayState').textContent = '悬浮窗：不可用（配置项仍可修改并保存）';
      return;
    }
    $('setOverlayState').textContent = [
      '悬浮窗：可用',
      '可见 ' + (ov.visible ? '是' : '否'),
      '矩形 ' + numText(st.x) + ',' + numText(st.y) + ' ' + numText(st.width) + '×' + numText(st.height),
      'XID ' + (st.hwndHex || '—'),
      '类名 ' + (st.className || '—'),
      '帧 ' + numText(st.frames),
      '待显示 ' + numText(st.pending) + ' / 丢弃 ' + numText(st.dropped),
      '字体 ' + (st.font || '—') + (st.fontAsciiOnly ? '（仅 ASCII）' : '（支持中文）'),
      'style ' + hex32(st.style) + ' / exStyle ' + hex32(st.exStyle),
      '线程 ' + numText(st.threadId),
    ].join(SEP);
  }

  async function loadRecallStatus() {
    const line = $('setRecallState');
    try {
      const d = await request('GET', '/api/recall');
      const parts = [
        d.available ? '回溯保存：可用' : '回溯保存：不可用',
        '热键 ' + (d.hotkey || '—') + (d.hotkeyRegistered ? '（XGrabKey 成功）' : '（未注册）'),
        '环形缓冲 ' + numText(isNum(d.ringSeconds) ? d.ringSeconds : d.seconds) + ' 秒（已覆盖 ' +
          numText(d.coveredSeconds) + ' 秒）',
        '收件箱 ' + numText(d.count) + ' / ' + numText(d.maxFiles),
        '目录 ' + (d.dir || '—'),
      ];
      if (d.status) parts.push(d.status);
      line.textContent = parts.join(SEP);
      setBadge(d.count);
    } catch (e) {
      line.textContent = '读取回溯保存状态失败：' + e.message;
    }
  }

  function fillPreviewSelect() {
    const sel = $('setPreviewItem');
    const prev = sel.value;
    const items = libItems();
    sel.replaceChildren(el('option', { value: '', text: items.length ? '（默认：库里第一个条目）' : '（库里还没有条目）' }),
      ...items.map((it) => el('option', { value: it.id, text: it.name || it.id })));
    if (items.some((it) => it.id === prev)) sel.value = prev;
  }

  async function enterSettings() {
    for (const id of ['setDeviceStatus', 'setOverlayStatus', 'setHotkeyStatus']) status($(id), '');
    $('setOverlayNote').textContent = '';
    $('setOverlayNote').hidden = true;
    await ensureLibrary();
    fillPreviewSelect();
    try {
      applyConfig(await request('GET', '/api/config'));
    } catch (e) {
      status($('setOverlayStatus'), '读取配置失败：' + e.message, 'err');
    }
    await Promise.all([
      (async () => {
        const sel = $('setDevice');
        const configured = settings.config && settings.config.config && settings.config.config.capture
          ? settings.config.config.capture.device : undefined;
        const prev = sel.value;
        try {
          const d = await request('GET', '/api/live/devices');
          deviceOptions(sel, d, prev);
          if (d && d.error) status($('setDeviceStatus'), '设备枚举失败：' + d.error, 'err');
        } catch (e) {
          deviceOptions(sel, null, prev);
          status($('setDeviceStatus'), '设备枚举失败：' + e.message, 'err');
        }
        if (typeof configured === 'string' && Array.from(sel.options).some((o) => o.value === configured)) {
          sel.value = configured;
        }
      })(),
      (async () => {
        try {
          settings.overlay = await request('GET', '/api/overlay');
          applyOverlay();
        } catch (e) {
          $('setOverlayState').textContent = '读取悬浮窗状态失败：' + e.message;
        }
      })(),
      loadRecallStatus(),
    ]);
  }

  async function refreshSettings() {
    try {
      settings.overlay = await request('GET', '/api/overlay');
    } catch (e) {
      // keep the state we had
    }
    try {
      applyConfig(await request('GET', '/api/config'));
    } catch (e) {
      // the form keeps what it shows
    }
    applyOverlay();
  }

  async function saveConfig(button, body, statusNode) {
    status(statusNode, '保存中…');
    const r = await withButton(button, () => request('PATCH', '/api/config', body));
    if (!r.ok) {
      status(statusNode, '失败：' + r.err.message, 'err');
      applyOverlay();
      return false;
    }
    const effects = r.data && Array.isArray(r.data.effects) ? r.data.effects : [];
    status(statusNode, effects.length ? effects.join('；') : '已保存', 'ok');
    await refreshSettings();
    return true;
  }

  function overlayBody() {
    return {
      overlay: {
        x: numOr($('setX'), 0),
        y: numOr($('setY'), 0),
        anchor: settings.anchor || 'bottom-right',
        monitor: numOr($('setMonitor'), 0),
        margin: numOr($('setMargin'), 0),
        size: numOr($('setSize'), 96),
        opacity: numOr($('setOpacity'), 0.85),
        durationMs: numOr($('setDuration'), 0),
        fadeInMs: numOr($('setFadeIn'), 0),
        fadeOutMs: numOr($('setFadeOut'), 0),
        maxSimultaneous: numOr($('setMaxSim'), 1),
        showName: $('setShowName').checked,
        showScore: $('setShowScore').checked,
        showAll: $('setShowAll').checked,
      },
    };
  }

  async function previewOverlay() {
    const st = $('setOverlayStatus');
    status(st, '预览中…');
    const id = $('setPreviewItem').value;
    const r = await withButton($('setPreview'), () => request('POST', '/api/overlay/preview', id ? { id } : {}));
    if (!r.ok) {
      status(st, '预览失败：' + r.err.message, 'err');
      applyOverlay();
      return;
    }
    const d = r.data || {};
    status(st, '已预览「' + (d.name || '（未知条目）') + '」（分数 ' + fixed(d.score, 2) + '）', 'ok');
    await refreshSettings();
  }

  async function toggleOverlay() {
    const st = $('setOverlayStatus');
    const target = !(settings.overlay && settings.overlay.visible);
    status(st, '切换中…');
    const r = await withButton($('setVisible'), () => request('POST', '/api/overlay/visible', { visible: target }));
    if (!r.ok) {
      status(st, '切换失败：' + r.err.message, 'err');
      applyOverlay();
      return;
    }
    status(st, r.data && r.data.visible ? '悬浮窗已显示' : '悬浮窗已隐藏', 'ok');
    await refreshSettings();
  }

  // ---------------------------------------------------------------- routing

  let routeToken = 0;

  function parseRoute() {
    let h = location.hash || '';
    if (h.startsWith('#')) h = h.slice(1);
    if (h === '/new') return { view: 'new' };
    if (h.startsWith('/item/')) {
      const m = /^[A-Za-z0-9]+/.exec(h.slice('/item/'.length));
      if (m) return { view: 'detail', id: m[0] };
      return { view: 'list' };
    }
    if (h === '/live') return { view: 'live' };
    if (h === '/candidates') return { view: 'candidates' };
    if (h.startsWith('/candidates/')) {
      let id = h.slice('/candidates/'.length);
      try {
        id = decodeURIComponent(id);
      } catch (e) {
        // keep the raw text
      }
      return { view: 'candidates', focus: id };
    }
    if (h === '/settings') return { view: 'settings' };
    return { view: 'list' };
  }

  const TAB_OF = { list: 'library', new: 'library', detail: 'library', live: 'live', candidates: 'candidates', settings: 'settings' };

  function route() {
    const r = parseRoute();
    routeToken++;
    for (const v of document.querySelectorAll('.view')) v.hidden = v.dataset.view !== r.view;
    for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.tab === TAB_OF[r.view]);
    window.scrollTo(0, 0);
    if (r.view === 'list' || r.view === 'new' || r.view === 'detail' || r.view === 'settings') closeStream();
    switch (r.view) {
      case 'detail':
        openDetail(r.id);
        break;
      case 'live':
        enterLive();
        break;
      case 'candidates':
        enterInbox(r.focus || null).catch(() => {});
        break;
      case 'settings':
        enterSettings();
        break;
      default:
        renderList();
    }
  }

  async function reloadAll() {
    const btn = $('btnReload');
    btn.disabled = true;
    try {
      await loadLibrary();
      const v = parseRoute().view;
      if (v === 'live') await enterLive();
      else if (v === 'candidates') await enterInbox(null);
      else if (v === 'settings') await enterSettings();
    } catch (e) {
      banner('刷新失败：' + e.message, true);
    } finally {
      btn.disabled = false;
    }
  }

  // ---------------------------------------------------------------- start

  function bind() {
    $('btnNew').addEventListener('click', () => {
      clearNewForm();
      if (location.hash === '#/new') route();
      else location.hash = '#/new';
    });
    $('btnReload').addEventListener('click', reloadAll);

    $('search').addEventListener('input', () => {
      state.search = $('search').value;
      renderList();
    });
    $('sort').addEventListener('change', () => {
      state.sort = $('sort').value;
      renderList();
    });

    newHints = hintEditor($('newHints'));
    dropZone($('audioZone'), $('audioInput'), setPendingAudio);
    dropZone($('iconZone'), $('iconInput'), setPendingIcon);
    $('newSubmit').addEventListener('click', submitNew);
    $('newCancel').addEventListener('click', () => {
      clearNewForm();
      location.hash = '#/';
    });

    detHints = hintEditor($('detHints'));
    $('detBack').addEventListener('click', () => { location.hash = '#/'; });
    $('detDelete').addEventListener('click', deleteItem);
    $('detSave').addEventListener('click', saveDetail);
    $('detAddSample').addEventListener('click', addSample);

    $('liveStart').addEventListener('click', startLive);
    $('liveStop').addEventListener('click', stopLive);
    $('thrItem').addEventListener('change', syncThresholdSlider);
    $('thrRange').addEventListener('input', () => {
      $('thrValue').textContent = Number($('thrRange').value).toFixed(2);
    });
    $('thrApply').addEventListener('click', applyThreshold);
    setLeft($('levelGate'), meterPos(GATE_DBFS));
    setLeft($('denoisedGate'), meterPos(GATE_DBFS));

    $('candSave').addEventListener('click', saveNow);
    $('candRefresh').addEventListener('click', () => {
      enterInbox(null).catch((e) => banner('刷新失败：' + e.message, true));
    });

    for (const b of $('setAnchors').querySelectorAll('button')) {
      b.addEventListener('click', () => chooseAnchor(b.dataset.anchor));
    }
    $('setSize').addEventListener('input', sizeText);
    $('setOpacity').addEventListener('input', opacityText);
    $('setDeviceSave').addEventListener('click', () => saveConfig($('setDeviceSave'),
      { capture: { device: $('setDevice').value } }, $('setDeviceStatus')));
    $('setOverlaySave').addEventListener('click', () => saveConfig($('setOverlaySave'), overlayBody(), $('setOverlayStatus')));
    $('setHotkeySave').addEventListener('click', () => saveConfig($('setHotkeySave'),
      { hotkeys: { toggleOverlay: $('setToggleKey').value.trim() || 'none' } }, $('setHotkeyStatus')));
    $('setRecallSave').addEventListener('click', async () => {
      const ok = await saveConfig($('setRecallSave'), {
        hotkeys: { recallLabel: $('setRecallKey').value.trim() || 'none' },
        recall: {
          enabled: $('setRecallEnabled').checked,
          seconds: numOr($('setRecallSeconds'), 3),
          dir: $('setRecallDir').value.trim() || 'data/candidates',
          maxFiles: numOr($('setRecallMax'), 200),
        },
      }, $('setRecallStatus'));
      if (!ok) return;
      await loadRecallStatus();
      banner('回溯保存设置已保存（热键改动需要重启 overlay/serve/live 才生效）');
    });
    $('setNoiseSave').addEventListener('click', async () => {
      const ok = await saveConfig($('setNoiseSave'), {
        noise: {
          method: $('setNoiseMethod').value || 'subtract',
          highPassHz: numAsTyped($('setHighPass')),
          strength: numAsTyped($('setStrength')),
          gainFloorDb: numAsTyped($('setGainFloor')),
          adaptiveGate: $('setAdaptive').checked,
          gateMarginDb: numAsTyped($('setGateMargin')),
          gateFloorDbfs: numAsTyped($('setGateFloor')),
        },
      }, $('setNoiseStatus'));
      if (!ok) return;
      try {
        applyConfig(await request('GET', '/api/config'));
      } catch (e) {
        // the refresh after the save has already applied what it could
      }
      banner('环境音设置已保存；若实时识别在跑，请先停止再启动');
    });
    $('setPreview').addEventListener('click', previewOverlay);
    $('setVisible').addEventListener('click', toggleOverlay);

    // A file dropped beside a drop zone must not make the browser leave the page.
    window.addEventListener('dragover', (e) => e.preventDefault());
    window.addEventListener('drop', (e) => e.preventDefault());
    window.addEventListener('hashchange', route);
    window.addEventListener('pagehide', closeStream);
  }

  async function start() {
    bind();
    newHints.render([]);
    try {
      await loadLibrary();
    } catch (e) {
      banner('加载库失败：' + e.message, true);
    }
    route();
    // Remembered as the inbox's data, so a "recall" message counts on from
    // what the server holds rather than from nothing.
    request('GET', '/api/candidates').then((d) => {
      if (!candidates.data && d) candidates.data = d;
      setBadge(d && d.count);
    }, () => {});
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
