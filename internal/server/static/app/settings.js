// The settings view: the settings file through the server, the overlay's
// state, preview and visibility, and the recall status.

const settings = { config: null, overlay: null, anchor: '' };

// A slider holds only values on its step inside its range, so a stored size
// of 110 (step 4) would read 112 and an opacity of 0.05 would read 0.1; a
// monitor the selector does not list cannot be chosen in it. The stored
// value is kept beside its control, shown and saved, until the control is
// used (null: the control's own value counts).
const kept = { size: null, opacity: null, monitor: null };

let setUi = null;

function bindSettings() {
  setUi = byId('setDevice', 'setDeviceSave', 'setDeviceStatus',
    'setX', 'setY', 'setMonitor', 'setAnchors', 'setMargin', 'setSize', 'setSizeText', 'setOpacity', 'setOpacityText',
    'setOverlaySave', 'setPreview', 'setPreviewItem',
    'setDuration', 'setMaxSim', 'setFadeIn', 'setFadeOut', 'setShowName', 'setShowScore', 'setShowAll',
    'setVisible', 'setHotkeyRO', 'setOverlayStatus', 'setOverlayNote', 'setOverlayState', 'setConfigFile',
    'setToggleKey', 'setHotkeySave', 'setHotkeyStatus',
    'setNoiseMethod', 'setHighPass', 'setStrength', 'setGainFloor', 'setGateMargin', 'setGateFloor', 'setAdaptive',
    'setNoiseSave', 'setNoiseStatus', 'setNoiseState',
    'setRecallKey', 'setRecallSeconds', 'setRecallMax', 'setRecallDir', 'setRecallEnabled', 'setRecallSave',
    'setRecallStatus', 'setRecallState');
  const u = setUi;
  for (const b of u.setAnchors.querySelectorAll('button')) {
    b.addEventListener('click', () => chooseAnchor(b.dataset.anchor));
  }
  u.setSize.addEventListener('input', () => {
    kept.size = null;
    sizeText();
  });
  u.setOpacity.addEventListener('input', () => {
    kept.opacity = null;
    opacityText();
  });
  u.setMonitor.addEventListener('change', () => { kept.monitor = null; });
  u.setDeviceSave.addEventListener('click', () => saveConfig(u.setDeviceSave,
    { capture: { device: u.setDevice.value } }, u.setDeviceStatus));
  u.setOverlaySave.addEventListener('click', () => saveConfig(u.setOverlaySave, overlayBody(), u.setOverlayStatus));
  u.setHotkeySave.addEventListener('click', () => saveConfig(u.setHotkeySave,
    { hotkeys: { toggleOverlay: u.setToggleKey.value.trim() || 'none' } }, u.setHotkeyStatus));
  u.setRecallSave.addEventListener('click', async () => {
    const ok = await saveConfig(u.setRecallSave, {
      hotkeys: { recallLabel: u.setRecallKey.value.trim() || 'none' },
      recall: {
        enabled: u.setRecallEnabled.checked,
        seconds: numOr(u.setRecallSeconds, 3),
        dir: u.setRecallDir.value.trim() || 'data/candidates',
        maxFiles: numOr(u.setRecallMax, 200),
      },
    }, u.setRecallStatus);
    if (!ok) return;
    await loadRecallStatus();
    banner('回溯保存设置已保存（热键改动需要重启 overlay/serve/live 才生效）');
  });
  u.setNoiseSave.addEventListener('click', async () => {
    const ok = await saveConfig(u.setNoiseSave, {
      noise: {
        method: u.setNoiseMethod.value || 'subtract',
        highPassHz: numAsTyped(u.setHighPass),
        strength: numAsTyped(u.setStrength),
        gainFloorDb: numAsTyped(u.setGainFloor),
        adaptiveGate: u.setAdaptive.checked,
        gateMarginDb: numAsTyped(u.setGateMargin),
        gateFloorDbfs: numAsTyped(u.setGateFloor),
      },
    }, u.setNoiseStatus);
    if (!ok) return;
    try {
      applyConfig(await request('GET', '/api/config'));
    } catch (e) {
      // the refresh after the save has already applied what it could
    }
    banner('环境音设置已保存；若实时识别在跑，请先停止再启动');
  });
  u.setPreview.addEventListener('click', previewOverlay);
  u.setVisible.addEventListener('click', toggleOverlay);
}

function chooseAnchor(a) {
  settings.anchor = a || '';
  for (const b of setUi.setAnchors.querySelectorAll('button')) {
    b.classList.toggle('chosen', b.dataset.anchor === settings.anchor);
  }
}

function orValue(v, dflt) {
  return numText(v) === '—' ? dflt : v;
}

function sizeText() {
  setUi.setSizeText.textContent = (kept.size ?? setUi.setSize.value) + ' px';
}

function opacityText() {
  setUi.setOpacityText.textContent = Number(kept.opacity ?? setUi.setOpacity.value).toFixed(2);
}

// A control's value for a save: the kept stored one, else what the control
// reads; `or` stands in for 0 and for what is no number, as numOr's does.
function keptOr(value, input, or) {
  return isNum(value) && value !== 0 ? value : numOr(input, or);
}

function applyConfig(answer) {
  const u = setUi;
  settings.config = answer;
  const c = answer.config || {};
  const ov = c.overlay || {};
  const hk = c.hotkeys || {};
  const rc = c.recall || {};
  const nz = c.noise || {};
  u.setX.value = String(orValue(ov.x, 0));
  u.setY.value = String(orValue(ov.y, 0));
  u.setMargin.value = String(orValue(ov.margin, 0));
  const size = orValue(ov.size, 96);
  if (size > Number(u.setSize.max)) u.setSize.max = String(size);
  u.setSize.value = String(size);
  kept.size = size;
  sizeText();
  kept.opacity = orValue(ov.opacity, 1);
  u.setOpacity.value = String(kept.opacity);
  opacityText();
  u.setDuration.value = String(orValue(ov.durationMs, 1150));
  u.setFadeIn.value = String(orValue(ov.fadeInMs, 0));
  u.setFadeOut.value = String(orValue(ov.fadeOutMs, 0));
  u.setMaxSim.value = String(orValue(ov.maxSimultaneous, 1));
  u.setShowName.checked = !!ov.showName;
  u.setShowScore.checked = !!ov.showScore;
  u.setShowAll.checked = !!ov.showAll;
  u.setToggleKey.value = hk.toggleOverlay || 'none';
  chooseAnchor(ov.anchor || '');
  u.setRecallKey.value = hk.recallLabel || 'none';
  u.setRecallSeconds.value = String(orValue(rc.seconds, 3));
  u.setRecallMax.value = String(orValue(rc.maxFiles, 200));
  u.setRecallDir.value = rc.dir || 'data/candidates';
  u.setRecallEnabled.checked = rc.enabled !== false;
  u.setNoiseMethod.value = nz.method || 'subtract';
  if (u.setNoiseMethod.value === '') u.setNoiseMethod.value = 'subtract';
  u.setHighPass.value = String(orValue(nz.highPassHz, 120));
  u.setStrength.value = String(orValue(nz.strength, 1.5));
  u.setGainFloor.value = String(orValue(nz.gainFloorDb, -8));
  u.setGateMargin.value = String(orValue(nz.gateMarginDb, 4));
  u.setGateFloor.value = String(orValue(nz.gateFloorDbfs, -70));
  u.setAdaptive.checked = nz.adaptiveGate !== false;
  u.setNoiseState.textContent = '当前：' + (nz.method || 'subtract') + '　高通 ' + numText(nz.highPassHz) +
    ' Hz　强度 ' + numText(nz.strength) + '　自适应门限 ' + (nz.adaptiveGate ? '开' : '关') +
    '（裕量 ' + numText(nz.gateMarginDb) + ' dB）';
  u.setConfigFile.textContent = '配置文件：' + (answer.path || '') + SEP + '来源 ' + (answer.source || '') +
    (answer.writable ? '' : SEP + '不可写');
}

function hex32(v) {
  return isNum(v) ? '0x' + (v >>> 0).toString(16).toUpperCase() : '—';
}

function applyOverlay() {
  const u = setUi;
  const ov = settings.overlay;
  if (!ov) return;
  const available = !!ov.available;
  // Saving writes the settings file, which needs no window: only preview
  // and visibility do.
  u.setPreview.disabled = !available;
  u.setVisible.disabled = !available;
  u.setVisible.textContent = ov.visible ? '隐藏悬浮窗' : '显示悬浮窗';
  const note = available ? '' : (ov.note || '本进程没有创建悬浮窗，配置仍可编辑保存。');
  u.setOverlayNote.textContent = note;
  u.setOverlayNote.hidden = note === '';
  const st = ov.state || {};
  let hk = (ov.hotkey || 'none') + SEP;
  if (!available) hk += '（本进程没有悬浮窗）';
  else hk += (st.hotkeyRegistered ? '成功' : '未注册') + (st.hotkeyError ? '：' + st.hotkeyError : '');
  u.setHotkeyRO.value = hk;

  const sel = u.setMonitor;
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
  const configured = want;
  want = want !== null ? String(want) : (prev || '0');
  const listed = Array.from(sel.options).some((o) => o.value === want);
  if (listed) sel.value = want;
  // A configured monitor the list lacks (no monitor information, or that
  // display is gone) stays the setting; no entry claims to be it.
  kept.monitor = listed ? null : configured;
  if (!listed && configured !== null && monitors.length > 0) sel.selectedIndex = -1;

  if (!available) {
    u.setOverlayState.textContent = '悬浮窗：不可用（配置项仍可修改并保存）';
    return;
  }
  u.setOverlayState.textContent = [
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
  const line = setUi.setRecallState;
  try {
    const d = await request('GET', '/api/recall');
    const parts = [
      d.available ? '回溯保存：可用' : '回溯保存：不可用',
      '热键 ' + (d.hotkey || '—') + (d.hotkeyRegistered ? '（X11 XGrabKey 成功）' : '（未注册）'),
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
  const sel = setUi.setPreviewItem;
  const prev = sel.value;
  const items = libItems();
  sel.replaceChildren(el('option', { value: '', text: items.length ? '（默认：库里第一个条目）' : '（库里还没有条目）' }),
    ...items.map((it) => el('option', { value: it.id, text: it.name || it.id })));
  if (items.some((it) => it.id === prev)) sel.value = prev;
}

async function loadSettingsDevices() {
  const sel = setUi.setDevice;
  const configured = settings.config && settings.config.config && settings.config.config.capture
    ? settings.config.config.capture.device : undefined;
  const prev = sel.value;
  try {
    const d = await request('GET', '/api/live/devices');
    deviceOptions(sel, d, prev);
    if (d && d.error) status(setUi.setDeviceStatus, '设备枚举失败：' + d.error, 'err');
  } catch (e) {
    deviceOptions(sel, null, prev);
    status(setUi.setDeviceStatus, '设备枚举失败：' + e.message, 'err');
  }
  if (typeof configured === 'string' && Array.from(sel.options).some((o) => o.value === configured)) {
    sel.value = configured;
  }
}

async function loadOverlayState() {
  try {
    settings.overlay = await request('GET', '/api/overlay');
    applyOverlay();
  } catch (e) {
    setUi.setOverlayState.textContent = '读取悬浮窗状态失败：' + e.message;
  }
}

async function enterSettings() {
  for (const node of [setUi.setDeviceStatus, setUi.setOverlayStatus, setUi.setHotkeyStatus]) status(node, '');
  setUi.setOverlayNote.textContent = '';
  setUi.setOverlayNote.hidden = true;
  await ensureLibrary();
  fillPreviewSelect();
  try {
    applyConfig(await request('GET', '/api/config'));
  } catch (e) {
    status(setUi.setOverlayStatus, '读取配置失败：' + e.message, 'err');
  }
  await Promise.all([loadSettingsDevices(), loadOverlayState(), loadRecallStatus()]);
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
  const u = setUi;
  return {
    overlay: {
      x: numOr(u.setX, 0),
      y: numOr(u.setY, 0),
      anchor: settings.anchor || 'bottom-right',
      monitor: keptOr(kept.monitor, u.setMonitor, 0),
      margin: numOr(u.setMargin, 0),
      size: keptOr(kept.size, u.setSize, 96),
      opacity: keptOr(kept.opacity, u.setOpacity, 0.85),
      durationMs: numOr(u.setDuration, 0),
      fadeInMs: numOr(u.setFadeIn, 0),
      fadeOutMs: numOr(u.setFadeOut, 0),
      maxSimultaneous: numOr(u.setMaxSim, 1),
      showName: u.setShowName.checked,
      showScore: u.setShowScore.checked,
      showAll: u.setShowAll.checked,
    },
  };
}

async function previewOverlay() {
  const st = setUi.setOverlayStatus;
  status(st, '预览中…');
  const id = setUi.setPreviewItem.value;
  const r = await withButton(setUi.setPreview, () => request('POST', '/api/overlay/preview', id ? { id } : {}));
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
  const st = setUi.setOverlayStatus;
  const target = !(settings.overlay && settings.overlay.visible);
  status(st, '切换中…');
  const r = await withButton(setUi.setVisible, () => request('POST', '/api/overlay/visible', { visible: target }));
  if (!r.ok) {
    status(st, '切换失败：' + r.err.message, 'err');
    applyOverlay();
    return;
  }
  status(st, r.data && r.data.visible ? '悬浮窗已显示' : '悬浮窗已隐藏', 'ok');
  await refreshSettings();
}
