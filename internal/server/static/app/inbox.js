// The candidate inbox: the recall clips the server holds, each a card to
// listen to, discard, or enter into the library; and the tab's badge.

const candidates = { data: null, busy: false };

let inboxUi = null;

function bindInbox() {
  inboxUi = byId('candSave', 'candHotkey', 'candRing', 'candRefresh', 'candStatus', 'candNote', 'candState',
    'candList', 'candEmpty');
  inboxUi.candSave.addEventListener('click', saveNow);
  inboxUi.candRefresh.addEventListener('click', () => {
    enterInbox(null).catch((e) => banner('刷新失败：' + e.message, true));
  });
}

function applyRecallState(d) {
  inboxUi.candSave.disabled = !d.available || candidates.busy;
  const ring = isNum(d.ringSeconds) && d.ringSeconds !== 0 ? d.ringSeconds : null;
  if (ring !== null) inboxUi.candSave.textContent = '立即保存最近 ' + ring + ' 秒';
  inboxUi.candState.textContent = [
    '热键 ' + (d.hotkey || '—') + '：' + (d.hotkeyRegistered ? '注册成功' : '未注册'),
    '环形缓冲 ' + numText(d.ringSeconds) + ' 秒（当前已覆盖 ' + numText(d.coveredSeconds) + ' 秒）',
    '收件箱 ' + numText(d.count) + ' / ' + numText(d.maxFiles) + ' 个',
    '目录 ' + (d.dir || '—'),
  ].join(SEP);
  inboxUi.candNote.textContent = '按热键（不需要切出游戏）或点「立即保存」，音频立刻落盘为候选项；' +
    (d.available ? '在下面填个名字就入库了。' : (d.note || '本进程没有启用回溯保存。'));
  inboxUi.candHotkey.value = d.hotkey || '—';
  inboxUi.candRing.value = numText(d.ringSeconds) + ' 秒';
}

function peakText(p) {
  return isNum(p) ? p.toFixed(2) + ' dBFS' : '-∞ dBFS（数字静音）';
}

function savedBanner(c) {
  banner('已保存候选项 ' + c.id + '（' + fixed(c.seconds, 2) + ' 秒，峰值 ' +
    (isNum(c.peakDbfs) ? c.peakDbfs.toFixed(2) : '-∞') + ' dBFS）');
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
      changeFailed(r.err, st, '入库失败：');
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
  if (!keepStatus) status(inboxUi.candStatus, '');
  await ensureLibrary();
  let d;
  try {
    d = await request('GET', '/api/candidates');
  } catch (e) {
    status(inboxUi.candStatus, '读取候选项失败：' + e.message, 'err');
    throw e;
  }
  candidates.data = d;
  setBadge(d.count);
  applyRecallState(d);
  const items = Array.isArray(d.items) ? d.items : [];
  const list = inboxUi.candList;
  list.replaceChildren(...items.map(candidateCard));
  inboxUi.candEmpty.hidden = items.length > 0;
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
  const btn = inboxUi.candSave;
  const st = inboxUi.candStatus;
  btn.disabled = true;
  status(st, '正在保存…');
  let saved = false;
  try {
    const d = await request('POST', '/api/recall/trigger', { source: 'api' });
    const c = d && d.candidate;
    if (c) savedBanner(c);
    else banner('已保存候选项');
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

// A "recall" message of the live event stream: one more candidate waits.
function recallSaved(c) {
  const known = candidates.data && typeof candidates.data.count === 'number' ? candidates.data.count : 0;
  const n = known + 1;
  setBadge(n);
  savedBanner(c);
  if (location.hash === '#/candidates') enterInbox(null).catch(() => {});
  else if (candidates.data) candidates.data.count = n;
}

// At start, for the badge; remembered as the inbox's data, so that a "recall"
// message counts on from what the server holds rather than from nothing.
function loadBadge() {
  request('GET', '/api/candidates').then((d) => {
    if (!candidates.data && d) candidates.data = d;
    setBadge(d && d.count);
  }, () => {});
}
