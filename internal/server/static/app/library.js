// The library views: the header's figures, the list with its search and
// sorts, the new-item form and the item detail with its samples.

const state = {
  lib: null,
  search: '',
  sort: 'created_desc',
  currentId: '',
  pendingAudio: null,
  pendingIcon: null,
};

let headUi = null;
let listUi = null;
let newUi = null;
let detUi = null;
let newHints = null;
let detHints = null;

function bindLibrary() {
  headUi = byId('libSub', 'figPath', 'figPathBox', 'figItems', 'figBytes', 'figSamples', 'footFeature');
  listUi = byId('search', 'sort', 'listCount', 'cards', 'listEmpty', 'listNoMatch');
  newUi = byId('audioZone', 'audioInput', 'audioName', 'iconZone', 'iconInput', 'iconName', 'iconPreview',
    'newName', 'newTags', 'newThreshold', 'newCooldown', 'newProfile', 'newNote', 'newHints', 'newSubmit',
    'newCancel', 'newStatus');
  detUi = byId('detIcon', 'detName', 'detTags', 'detMeta', 'detBack', 'detDelete', 'detNameInput', 'detTagsInput',
    'detThreshold', 'detCooldown', 'detProfile', 'detIconInput', 'detNote', 'detHints', 'detSave', 'detStatus',
    'detSamplesHead', 'detSamples', 'detSampleInput', 'detAddSample', 'detSampleStatus');

  listUi.search.addEventListener('input', () => {
    state.search = listUi.search.value;
    renderList();
  });
  listUi.sort.addEventListener('change', () => {
    state.sort = listUi.sort.value;
    renderList();
  });

  newHints = hintEditor(newUi.newHints);
  newHints.render([]);
  dropZone(newUi.audioZone, newUi.audioInput, setPendingAudio);
  dropZone(newUi.iconZone, newUi.iconInput, setPendingIcon);
  newUi.newSubmit.addEventListener('click', submitNew);
  newUi.newCancel.addEventListener('click', () => {
    clearNewForm();
    location.hash = '#/';
  });

  detHints = hintEditor(detUi.detHints);
  detUi.detBack.addEventListener('click', () => { location.hash = '#/'; });
  detUi.detDelete.addEventListener('click', deleteItem);
  detUi.detSave.addEventListener('click', saveDetail);
  detUi.detAddSample.addEventListener('click', addSample);
}

// ---------------------------------------------------------------- library and header

async function loadLibrary() {
  const d = await request('GET', '/api/library');
  state.lib = d;
  setText(headUi.libSub, (d.name || '') + SEP + 'schema ' + d.schema + SEP + '创建于 ' + fmtTime(d.createdAt));
  headUi.figPath.textContent = d.path || '—';
  headUi.figPathBox.title = d.path || '';
  headUi.figItems.textContent = numText(d.itemCount);
  headUi.figBytes.textContent = fmtBytes(d.fileBytes);
  headUi.figSamples.textContent = numText(d.sampleCount);
  const f = d.feature || {};
  const q = (v) => (v === undefined || v === null || v === '' ? '?' : String(v));
  headUi.footFeature.textContent = '特征占位（P2）：' + [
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

// ---------------------------------------------------------------- list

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
  setText(listUi.listCount, shown.length + ' / ' + total + ' 条');
  listUi.cards.replaceChildren(...shown.map(card));
  // Items the search leaves out are not a library without items.
  listUi.listEmpty.hidden = shown.length > 0 || all.length > 0;
  listUi.listNoMatch.hidden = shown.length > 0 || all.length === 0;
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

// ---------------------------------------------------------------- new item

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
  newUi.audioName.textContent = f ? fileSizeLine(f) : '拖到这里，或点击选择文件';
  if (f && newUi.newName.value.trim() === '') newUi.newName.value = f.name.replace(/\.[^.]*$/, '');
}

function setPendingIcon(f) {
  state.pendingIcon = f;
  if (iconPreviewUrl) URL.revokeObjectURL(iconPreviewUrl);
  iconPreviewUrl = f ? URL.createObjectURL(f) : '';
  const img = newUi.iconPreview;
  if (iconPreviewUrl) {
    img.src = iconPreviewUrl;
    img.hidden = false;
  } else {
    img.removeAttribute('src');
    img.hidden = true;
  }
  newUi.iconName.textContent = f ? fileSizeLine(f) : '拖到这里，或点击选择文件';
}

function clearNewForm() {
  setPendingAudio(null);
  setPendingIcon(null);
  newUi.audioInput.value = '';
  newUi.iconInput.value = '';
  newUi.newName.value = '';
  newUi.newTags.value = '';
  newUi.newThreshold.value = '0.72';
  newUi.newCooldown.value = '400';
  newUi.newProfile.value = 'default';
  newUi.newNote.value = '';
  newHints.render([]);
  status(newUi.newStatus, '');
}

// A cleared form with a name, tags and a note filled in, as the live view
// hands a hit over.
function prefillNewForm({ name, tags, note }) {
  clearNewForm();
  newUi.newName.value = name;
  newUi.newTags.value = tags;
  newUi.newNote.value = note;
}

async function submitNew() {
  const st = newUi.newStatus;
  if (!state.pendingAudio) {
    status(st, '请先选择音频文件', 'err');
    return;
  }
  const name = newUi.newName.value.trim();
  if (name === '') {
    status(st, '名称必填', 'err');
    return;
  }
  const fd = new FormData();
  fd.append('audio', state.pendingAudio, state.pendingAudio.name);
  fd.append('name', name);
  if (state.pendingIcon) fd.append('icon', state.pendingIcon, state.pendingIcon.name);
  fd.append('tags', newUi.newTags.value);
  fd.append('note', newUi.newNote.value);
  fd.append('displayHints', JSON.stringify(newHints.collect()));
  newHints.appendPictures(fd);
  fd.append('threshold', newUi.newThreshold.value);
  fd.append('cooldownMs', newUi.newCooldown.value);
  fd.append('profile', newUi.newProfile.value);
  status(st, '上传中…');
  const r = await withButton(newUi.newSubmit, () => request('POST', '/api/items', fd));
  if (!r.ok) {
    changeFailed(r.err, st, '新增失败：');
    return;
  }
  const item = r.data || {};
  banner('已添加「' + (item.name || name) + '」，id=' + item.id);
  clearNewForm();
  await loadLibrary().catch(() => {});
  location.hash = '#/item/' + encodeURIComponent(item.id);
}

// ---------------------------------------------------------------- item detail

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
  detUi.detIcon.src = '/api/items/' + encodeURIComponent(id) + '/icon.png?v=' + Date.now();
  detUi.detName.textContent = item.name || '';
  detUi.detTags.replaceChildren(...chips(item.tags).childNodes);
  detUi.detMeta.textContent = 'id ' + id + ' · 创建 ' + fmtTime(item.createdAt) + ' · 更新 ' + fmtTime(item.updatedAt) +
    ' · 图标 ' + (item.icon || '');
  detUi.detNameInput.value = item.name || '';
  detUi.detTagsInput.value = (Array.isArray(item.tags) ? item.tags : []).join(',');
  detUi.detThreshold.value = isNum(item.threshold) ? String(item.threshold) : '';
  detUi.detCooldown.value = isNum(item.cooldownMs) ? String(item.cooldownMs) : '';
  detUi.detProfile.value = item.profile || 'default';
  detUi.detNote.value = item.note || '';
  detUi.detIconInput.value = '';
  detHints.render(item.displayHints);
  status(detUi.detStatus, '');
  status(detUi.detSampleStatus, '');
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
  detUi.detSamplesHead.textContent = '样本列表（' + samples.length + '）';
  const id = item.id;
  detUi.detSamples.replaceChildren(...samples.map((s, i) => {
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
  const st = detUi.detStatus;
  const body = {
    name: detUi.detNameInput.value.trim(),
    tags: splitTags(detUi.detTagsInput.value),
    note: detUi.detNote.value,
    displayHints: detHints.collect(),
    threshold: Number(detUi.detThreshold.value),
    cooldownMs: Number(detUi.detCooldown.value),
    profile: detUi.detProfile.value.trim() || 'default',
  };
  const icon = detUi.detIconInput.files && detUi.detIconInput.files[0];
  let payload = body;
  if (icon || detHints.hasPictures()) {
    payload = new FormData();
    payload.append('patch', JSON.stringify(body));
    if (icon) payload.append('icon', icon, icon.name);
    detHints.appendPictures(payload);
  }
  status(st, '保存中…');
  const r = await withButton(detUi.detSave, () => request('PATCH', '/api/items/' + encodeURIComponent(id), payload));
  if (!r.ok) {
    changeFailed(r.err, st);
    return;
  }
  status(st, '已保存', 'ok');
  banner('已保存修改');
  const newId = (r.data && r.data.id) || id;
  await openDetail(newId);
  status(detUi.detStatus, '已保存', 'ok');
  loadLibrary().catch(() => {});
}

async function deleteItem() {
  if (!detailItem) return;
  const item = detailItem;
  if (!confirm('确定删除条目「' + (item.name || '') + '」？该条目及其所有样本都会从库中移除。')) return;
  const r = await withButton(detUi.detDelete, () => request('DELETE', '/api/items/' + encodeURIComponent(item.id)));
  if (!r.ok) {
    changeFailed(r.err, null, '删除失败：');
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
  const st = detUi.detSampleStatus;
  const input = detUi.detSampleInput;
  const f = input.files && input.files[0];
  if (!f) {
    status(st, '请选择音频文件', 'err');
    return;
  }
  const fd = new FormData();
  fd.append('audio', f, f.name);
  status(st, '上传中…');
  const r = await withButton(detUi.detAddSample,
    () => request('POST', '/api/items/' + encodeURIComponent(id) + '/samples', fd));
  if (!r.ok) {
    changeFailed(r.err, st);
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
    changeFailed(r.err, null, '删除样本失败：');
    return;
  }
  if (detailItem && detailItem.id === id) {
    detailItem = r.data;
    renderSamples(r.data);
  }
  banner('样本已删除');
  loadLibrary().catch(() => {});
}
