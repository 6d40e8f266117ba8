// The live view: starting and stopping a run, the page's one connection to
// the live event stream, the meters, the ranking, the hit panel, the
// timeline and the threshold editor.

// Where the silence gate is drawn until a live state names the running
// engine's own level: the match engine's default, match::Options::SilenceDBFS
// (internal/match/engine.h), which the live hub hands every session.
const GATE_DBFS = -60;
const METER_MIN_DB = -60;
const MAX_HITS = 50;
// A running session ticks every tickMs. A stream that has been quiet for
// this long, and for four tick intervals, may have lost the message that
// ended the run: the server drops what a full subscriber queue cannot take.
const QUIET_MS = 3000;

const live = {
  es: null,
  running: false,
  source: null,
  peak: -Infinity,
  peakAt: 0,
  events: [],
  lastTickAt: 0,
  tickCount: 0,
  heardAt: 0,  // the last tick, the stream's opening or the last quiet check
  rankRows: [],
  rankEmptyShown: false,
};

let liveUi = null;

function bindLive() {
  liveUi = byId('liveDevice', 'liveWav', 'liveTick', 'liveTop', 'liveStart', 'liveStop', 'liveSource', 'liveError',
    'levelText', 'levelFill', 'levelGate', 'levelPeak', 'denoisedText', 'denoisedFill', 'denoisedGate',
    'liveStats', 'liveWarn', 'hitPanel', 'ranking', 'timelineHead', 'timeline',
    'thrItem', 'thrRange', 'thrValue', 'thrApply', 'thrStatus');
  liveUi.liveStart.addEventListener('click', startLive);
  liveUi.liveStop.addEventListener('click', stopLive);
  liveUi.thrItem.addEventListener('change', syncThresholdSlider);
  liveUi.thrRange.addEventListener('input', () => showThreshold(Number(liveUi.thrRange.value)));
  liveUi.thrApply.addEventListener('click', applyThreshold);
  setGate(GATE_DBFS);
}

function setGate(dbfs) {
  setLeft(liveUi.levelGate, meterPos(dbfs));
  setLeft(liveUi.denoisedGate, meterPos(dbfs));
}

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

// The device choices of the live view, also those of the settings view.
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

// ---------------------------------------------------------------- threshold editor

function fillThresholdSelect() {
  const sel = liveUi.thrItem;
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

// The threshold beside the slider, which "应用阈值" sends: the item's stored
// one until the slider moves, also where the slider cannot go (it stops at
// 0.5 and 0.99; a stored 0 means the default applies).
let thresholdShown = null;

function showThreshold(v) {
  thresholdShown = v;
  liveUi.thrValue.textContent = v.toFixed(2);
}

function syncThresholdSlider() {
  const it = libItems().find((x) => x.id === liveUi.thrItem.value);
  if (!it || !isNum(it.threshold)) return;
  liveUi.thrRange.value = String(it.threshold);
  showThreshold(it.threshold);
}

async function applyThreshold() {
  const st = liveUi.thrStatus;
  const id = liveUi.thrItem.value;
  if (!id) {
    status(st, '请先选择一个条目', 'err');
    return;
  }
  status(st, '保存中…');
  const value = thresholdShown ?? Number(liveUi.thrRange.value);
  const r = await withButton(liveUi.thrApply,
    () => request('PATCH', '/api/items/' + encodeURIComponent(id), { threshold: value }));
  if (!r.ok) {
    status(st, '失败：' + r.err.message, 'err');
    return;
  }
  status(st, '已保存（' + fixed(r.data && r.data.threshold, 2) + '），实时链路立即生效', 'ok');
  await loadLibrary().catch(() => {});
  fillThresholdSelect();
}

// ---------------------------------------------------------------- run and state

async function enterLive() {
  await ensureLibrary();
  fillThresholdSelect();
  try {
    const d = await request('GET', '/api/live/devices');
    deviceOptions(liveUi.liveDevice, d);
    if (d && d.error) showLiveError('设备枚举失败（可改用文件回放）：' + d.error);
  } catch (e) {
    deviceOptions(liveUi.liveDevice, null);
    showLiveError('设备枚举失败：' + e.message);
  }
  try {
    applyLiveState(await request('GET', '/api/live'));
  } catch (e) {
    showLiveError('读取状态失败：' + e.message);
  }
}

function showLiveError(text) {
  liveUi.liveError.textContent = text || '';
  liveUi.liveError.hidden = !text;
}

function setLiveButtons(running) {
  liveUi.liveStart.disabled = running;
  liveUi.liveStop.disabled = !running;
}

function applyLiveState(s) {
  if (!s) return;
  live.source = s;
  live.running = !!s.running;
  setLiveButtons(live.running);
  if (s.source) {
    liveUi.liveSource.textContent = (live.running ? '运行中' : '已停止') + '：' + s.source + '　库 ' + (s.library || '—');
  }
  if (s.error) showLiveError(s.error);
  // A state without an engine gives its match settings as zeros.
  if (s.match && isNum(s.match.silenceDbfs) && s.match.silenceDbfs !== 0) setGate(s.match.silenceDbfs);
  if (mergeHits(s.events)) {
    renderTimeline();
    renderHitPanel(live.events[0]);
  }
  if (s.tick) renderTick(s.tick);
  else if (s.stats) renderStats(s.stats, false);
  if (live.running && !live.es) connectStream().then(catchUp);
}

// A run joined while it goes: the hits published before the stream was
// subscribed are in the state.
function catchUp() {
  if (!live.es) return;
  request('GET', '/api/live').then((s) => {
    if (s && mergeHits(s.events)) {
      renderTimeline();
      renderHitPanel(live.events[0]);
    }
  }, () => {});
}

async function startLive() {
  showLiveError('');
  const tick = Number(liveUi.liveTick.value);
  const top = Number(liveUi.liveTop.value);
  const body = {
    device: liveUi.liveDevice.value,
    wav: liveUi.liveWav.value.trim(),
    tickMs: Number.isFinite(tick) && tick !== 0 ? tick : 50,
    topN: Number.isFinite(top) && top !== 0 ? top : 8,
  };
  const shown = live.events;
  live.events = [];
  renderTimeline();
  renderHitPanel(null);
  // Subscribed before the start: a short replay publishes most of its hits
  // while the start is still being answered, and a stream only carries what
  // is published after it subscribed.
  const r = await withButton(liveUi.liveStart, async () => {
    await connectStream();
    return request('POST', '/api/live/start', body);
  });
  if (!r.ok) {
    // No run of this page began, so the hits shown before stay.
    mergeHits(shown);
    renderTimeline();
    renderHitPanel(live.events[0] || null);
    if (!live.running) closeStream();
    showLiveError('启动失败：' + r.err.message);
    return;
  }
  live.heardAt = Date.now();
  applyLiveState(r.data);
  if (r.data && r.data.running) showRunning(r.data);
  banner('实时识别已开始');
}

async function stopLive() {
  const r = await withButton(liveUi.liveStop, () => request('POST', '/api/live/stop'));
  if (!r.ok) {
    setLiveButtons(live.running);
    showLiveError('停止失败：' + r.err.message);
    return;
  }
  closeStream();
  applyLiveState(r.data);
  banner('实时识别已停止');
}

// ---------------------------------------------------------------- event stream

function closeStream() {
  dropStream();
  live.running = false;
  setLiveButtons(false);
}

function dropStream() {
  if (!live.es) return;
  // A start waiting for this stream goes on without it.
  live.es.cwSubscribed();
  clearInterval(live.es.cwQuiet);
  live.es.close();
  live.es = null;
}

function parseData(ev) {
  try {
    return JSON.parse(ev.data);
  } catch (e) {
    return null;
  }
}

// The source line of a run that goes, from a "hello" or a state.
function showRunning(d) {
  const fp = String(d.fingerprint || '');
  liveUi.liveSource.textContent = '运行中：' + (d.source || d.device || '（未知音源）') + '　库 ' + (d.library || '—') +
    '　指纹 ' + fp.slice(0, 12) + '…';
}

// The run is over: the stream closes and the final state, with every hit the
// server kept, is fetched.
function sessionEnded(error) {
  showEnded(error);
  request('GET', '/api/live').then(applyLiveState, () => {});
}

function showEnded(error) {
  closeStream();
  liveUi.liveSource.textContent = error ? '会话结束：' + error : '会话已结束。';
}

// Asks for the state when a running session's stream has gone quiet; a run
// that is over then ends here as if its closing message had come.
function checkQuiet(es) {
  const tickMs = live.source && isNum(live.source.tickMs) ? live.source.tickMs : 50;
  if (live.es !== es || !live.running || Date.now() - live.heardAt < Math.max(QUIET_MS, 4 * tickMs)) return;
  live.heardAt = Date.now();
  request('GET', '/api/live').then((s) => {
    if (live.es !== es || !s || s.running) return;
    showEnded(s.error);
    applyLiveState(s);
  }, () => {});
}

// Opens the page's stream; resolves once the server has subscribed it (its
// "hello" has come) or the connection failed.
function connectStream() {
  dropStream();
  const es = new EventSource('/api/live/stream');
  live.es = es;
  let subscribed;
  const ready = new Promise((resolve) => { subscribed = resolve; });
  es.cwSubscribed = subscribed;
  live.heardAt = Date.now();
  es.cwQuiet = setInterval(() => checkQuiet(es), 1000);
  // The "state" right after a "hello" is the connection's own and repeats its flag.
  let echo = false;
  es.addEventListener('hello', (ev) => {
    subscribed();
    echo = true;
    const d = parseData(ev);
    if (!d) return;
    if (!d.running) {
      // Opened ahead of a start, or back after a run that ended while the
      // connection was down.
      if (live.running) sessionEnded('');
      return;
    }
    live.running = true;
    setLiveButtons(true);
    showRunning(d);
  });
  es.addEventListener('tick', (ev) => {
    const t = parseData(ev);
    if (!t) return;
    live.tickCount++;
    live.lastTickAt = Date.now();
    live.heardAt = live.lastTickAt;
    if (t.event) addHit(t.event);
    renderTick(t);
  });
  es.addEventListener('event', (ev) => {
    const h = parseData(ev);
    if (h) addHit(h);
  });
  es.addEventListener('recall', (ev) => {
    const c = parseData(ev);
    if (c) recallSaved(c);
  });
  es.addEventListener('state', (ev) => {
    if (echo) {
      echo = false;
      return;
    }
    const d = parseData(ev);
    if (d && d.running === false) sessionEnded(d.error);
  });
  es.addEventListener('error', () => {
    subscribed();
    if (live.es === es && live.running) showLiveError('SSE 连接中断，正在重连…');
  });
  return ready;
}

// ---------------------------------------------------------------- meters, ranking, statistics

function renderTick(t) {
  const level = t.level;
  const den = t.denoised;
  setText(liveUi.levelText, isNum(level) ? level.toFixed(1) + ' dBFS' : '静音（-∞）');
  setFill(liveUi.levelFill, meterPos(level));
  let dt = isNum(den) ? den.toFixed(1) + ' dBFS' : '—';
  if (isNum(level) && isNum(den) && level - den >= 0.05) dt += '（压低 ' + (level - den).toFixed(1) + ' dB）';
  setText(liveUi.denoisedText, dt);
  setFill(liveUi.denoisedFill, meterPos(den));

  // Peak hold: 1.5 s, then falling at 20 dB/s.
  const now = Date.now();
  const past = (now - live.peakAt) / 1000 - 1.5;
  let shown = live.peak - (past > 0 ? 20 * past : 0);
  if (isNum(level) && level > shown) {
    live.peak = level;
    live.peakAt = now;
    shown = level;
  }
  setLeft(liveUi.levelPeak, meterPos(shown));
  renderRanking(Array.isArray(t.top) ? t.top : [], !!t.silent);
  renderStats(t.stats, !!t.silent);
}

function scoreColour(s) {
  const t = Math.min(1, Math.max(0, (s - 0.5) / 0.45));
  return 'hsl(' + (210 - 150 * t).toFixed(1) + ', 70%, ' + (38 + 18 * t).toFixed(1) + '%)';
}

function renderRanking(top, silent) {
  const box = liveUi.ranking;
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
  setText(liveUi.liveStats, parts.join(SEP));
  const warn = [];
  if (n(s.dropped) > 0) warn.push('⚠ 有 ' + s.dropped + ' 个音频块因处理不过来被丢弃（面板仍可用，但可能漏掉命中）');
  if (n(s.msPer20msAudio) > budget) {
    warn.push('⚠ 每 20 ms 音频耗时 ' + s.msPer20msAudio.toFixed(2) + ' ms，超过预算 ' + budget + ' ms');
  }
  if (n(s.windows) > 0 && n(s.silentWindows) >= s.windows) {
    warn.push('⚠ 至今所有窗口都低于静音门限：检查采集端点是不是选错了');
  }
  setText(liveUi.liveWarn, warn.join('　'));
}

// ---------------------------------------------------------------- hits

function hitKey(h) {
  return h.t + '|' + h.id + '|' + h.score;
}

function newestFirst(a, b) {
  return (timeValue(b.t) - timeValue(a.t)) || ((b.audioMs || 0) - (a.audioMs || 0));
}

// Adds the hits of a state that the view does not show yet, in time order;
// true when there were any.
function mergeHits(hits) {
  const shown = new Set(live.events.map(hitKey));
  const fresh = (Array.isArray(hits) ? hits : []).filter((h) => h && !shown.has(hitKey(h)));
  if (fresh.length === 0) return false;
  live.events = live.events.concat(fresh).sort(newestFirst).slice(0, MAX_HITS);
  return true;
}

function addHit(h) {
  // A hit on a tick's own hop arrives twice, as "event" and inside the
  // "tick"; one the view took from a state may come through the stream too.
  const key = hitKey(h);
  if (live.events.some((e) => hitKey(e) === key)) return;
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
  const box = liveUi.hitPanel;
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
  liveUi.timelineHead.textContent = '命中时间线（' + live.events.length + '）';
  const known = new Set(libItems().map((it) => it.id));
  liveUi.timeline.replaceChildren(...live.events.map((h, i) => {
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
  const when = h.t ? fmtTime(h.t) : fmtTime(new Date().toISOString());
  prefillNewForm({
    name: h.name || '',
    tags: '实时命中',
    note: '实时打分面板命中：分数 ' + fixed(h.score, 4) +
      '，margin ' + (isNum(h.margin) ? h.margin.toFixed(3) : '—') +
      '，电平 ' + (isNum(h.level) ? h.level.toFixed(1) : '-∞') + ' dBFS' +
      '，时间 ' + when + '。\n' +
      '音频请在这里上传（收件箱里还没有候选项，按一下回溯热键就能自动存下来）。',
  });
  location.hash = '#/new';
  banner('收件箱里没有候选项，已预填名称，请选择这次命中对应的音频文件');
}
