// The settings view against a real `serve` without an overlay: every panel
// saves through PATCH /api/config, the form then shows what the server kept
// after normalising, refused values keep the file as it was, and the overlay
// controls explain that there is no overlay.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from './harness.mjs';
import { wav, chirp } from './fixtures.mjs';

const skip = h.skipUnless();
after(() => h.closeBrowser());

describe('settings view', { skip, timeout: 480000 }, () => {
  let server;
  let v;
  let page;
  const saved = () => JSON.parse(fs.readFileSync(server.configPath, 'utf8'));

  before(async () => {
    server = await h.startServe({
      config: { recall: { enabled: false }, capture: { device: 'Speakers' }, overlay: { size: 512, anchor: 'top-left' } },
    });
    v = await h.openPage(server, '#/settings');
    page = v.page;
    await h.textWhen(page.locator('#setConfigFile'), (t) => t.startsWith('配置文件：'));
  });
  after(async () => {
    const problems = v?.problems ?? [];
    await v?.close();
    await server?.stop();
    assert.deepEqual(problems, []);
  });

  it('shows the settings and that this process has no overlay', async () => {
    assert.equal(await page.getAttribute('#setSize', 'max'), '512');
    assert.equal(await page.textContent('#setSizeText'), '512 px');
    assert.equal(await page.getAttribute('#setAnchors button.chosen', 'data-anchor'), 'top-left');
    await h.textWhen(page.locator('#setOverlayState'), (t) => t !== '');
    assert.equal(await page.textContent('#setOverlayState'), '悬浮窗：不可用（配置项仍可修改并保存）');
    for (const b of ['#setPreview', '#setVisible']) assert.equal(await page.isDisabled(b), true, b);
    // The state line says the settings can still be saved, and they can.
    assert.equal(await page.isDisabled('#setOverlaySave'), false);
    const ov = (await server.api('/api/overlay')).body;
    assert.equal(await page.textContent('#setOverlayNote'), ov.note);
    assert.equal(await page.inputValue('#setHotkeyRO'), 'F9　·　（本进程没有悬浮窗）');
    assert.match(await page.textContent('#setRecallState'), /^回溯保存：不可用　·　热键 /);
    const cfg = (await server.api('/api/config')).body.config;
    assert.equal(await page.inputValue('#setRecallDir'), cfg.recall.dir || 'data/candidates');
    assert.equal(await page.inputValue('#setToggleKey'), cfg.hotkeys.toggleOverlay);
    await h.screenshots(page, 'settings');
  });

  it('saves the overlay panel to the file without a window', async () => {
    await page.fill('#setX', '120');
    await page.fill('#setY', '-40');
    await page.fill('#setDuration', '2000');
    await page.check('#setShowName');
    await page.click('#setAnchors button[data-anchor="center"]');
    await page.click('#setOverlaySave');
    await h.textWhen(page.locator('#setOverlayStatus'), (t) => t === '已保存');
    const ov = saved().overlay;
    assert.deepEqual([ov.x, ov.y, ov.durationMs, ov.showName, ov.anchor, ov.size], [120, -40, 2000, true, 'center', 512]);
    // Read back after the save: the form shows what was kept, the button stays usable.
    assert.equal(await page.inputValue('#setX'), '120');
    assert.equal(await page.getAttribute('#setAnchors button.chosen', 'data-anchor'), 'center');
    assert.equal(await page.isDisabled('#setOverlaySave'), false);
    assert.equal(await page.isDisabled('#setPreview'), true);
    assert.equal(await page.textContent('#setOverlayState'), '悬浮窗：不可用（配置项仍可修改并保存）');
    await h.screenshots(page, 'settings-overlay-saved');
  });

  // The private audio server's one sink has the description "Speakers", the
  // name the device list gives and the capture setting holds.
  it('selects the configured capture device, saves another and reports the effect', { skip: h.skipUnless(h.pulseMissing()) }, async () => {
    const devices = (await server.api('/api/live/devices')).body.devices;
    assert.ok(devices.some((d) => d.name === 'Speakers'), JSON.stringify(devices));
    const want = ['默认端点（系统默认播放设备）', ...devices.map((d) => '[' + d.index + '] ' + d.name +
      (d.default ? '（当前默认）' : '') + (d.defaultComms ? '（通信默认）' : ''))];
    const options = page.locator('#setDevice option');
    await h.textWhen(options.last(), (t) => t === want.at(-1));
    assert.deepEqual(await options.allTextContents(), want);
    assert.equal(await page.inputValue('#setDevice'), 'Speakers');

    // The default entry saves as an empty name.
    await page.selectOption('#setDevice', '');
    await page.click('#setDeviceSave');
    await h.textWhen(page.locator('#setDeviceStatus'), (t) => t !== '保存中…');
    assert.equal(await page.textContent('#setDeviceStatus'), '采集端点已切换到 ""');
    assert.equal(saved().capture.device, '');
    assert.equal(await page.inputValue('#setDevice'), '');

    // A configured device this machine does not have leaves the choice as it was.
    const r = await server.api('/api/config', {
      method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ capture: { device: '不存在的声卡' } }),
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    await page.selectOption('#setDevice', 'Speakers');
    await page.click('#btnReload');
    await page.waitForFunction(() => !document.querySelector('#btnReload').disabled);
    assert.equal(await page.inputValue('#setDevice'), 'Speakers');
    await page.click('#setDeviceSave');
    await h.textWhen(page.locator('#setDeviceStatus'), (t) => t !== '保存中…' && t !== '');
    assert.equal(await page.textContent('#setDeviceStatus'), '采集端点已切换到 "Speakers"');
    assert.equal(saved().capture.device, 'Speakers');
  });

  it('saves hotkeys in their normalised form', async () => {
    for (const [typed, kept] of [['ctrl+alt+f9', 'Ctrl+Alt+F9'], ['   ', 'none'], ['shift-a', 'Shift+A']]) {
      await page.fill('#setToggleKey', typed);
      await page.click('#setHotkeySave');
      await h.textWhen(page.locator('#setHotkeyStatus'), (t) => t === '已保存');
      await h.valueWhen(page.locator('#setToggleKey'), (x) => x === kept);
      assert.equal(saved().hotkeys.toggleOverlay, kept, typed);
    }
    const last = v.apiRequests('PATCH', /^\/api\/config$/).at(-2);
    assert.deepEqual(JSON.parse(last.postData.toString()), { hotkeys: { toggleOverlay: 'none' } });
    await page.fill('#setToggleKey', 'ctrl+nonsense');
    await page.click('#setHotkeySave');
    await h.textWhen(page.locator('#setHotkeyStatus'), (t) => t.startsWith('失败：'));
    assert.equal(saved().hotkeys.toggleOverlay, 'Shift+A');
  });

  it('sends empty noise fields as 0 and shows the defaults the server puts back', async () => {
    for (const id of ['#setHighPass', '#setStrength', '#setGainFloor', '#setGateMargin', '#setGateFloor']) await page.fill(id, '');
    await page.selectOption('#setNoiseMethod', 'highpass');
    await page.uncheck('#setAdaptive');
    await page.click('#setNoiseSave');
    await h.textWhen(page.locator('#banner'), (t) => t === '环境音设置已保存；若实时识别在跑，请先停止再启动');
    const sent = JSON.parse(v.apiRequests('PATCH', /^\/api\/config$/).at(-1).postData.toString());
    assert.deepEqual(sent, {
      noise: { method: 'highpass', highPassHz: 0, strength: 0, gainFloorDb: 0, adaptiveGate: false, gateMarginDb: 0, gateFloorDbfs: 0 },
    });
    assert.notEqual(await page.textContent('#setNoiseStatus'), '已保存', 'a noise change reports its index effect');
    const n = saved().noise;
    assert.deepEqual([await page.inputValue('#setHighPass'), await page.inputValue('#setStrength'), await page.inputValue('#setGainFloor')],
      [String(n.highPassHz), String(n.strength), String(n.gainFloorDb)]);
    assert.ok(n.highPassHz > 0 && n.strength > 0 && n.gainFloorDb < 0, JSON.stringify(n));
    assert.equal(await page.textContent('#setNoiseState'),
      '当前：highpass　高通 ' + n.highPassHz + ' Hz　强度 ' + n.strength + '　自适应门限 关（裕量 ' + n.gateMarginDb + ' dB）');
  });

  it('refuses invalid recall settings and keeps the file', async () => {
    const before = fs.readFileSync(server.configPath, 'utf8');
    await page.fill('#setRecallSeconds', '31');
    await page.click('#setRecallSave');
    await h.textWhen(page.locator('#setRecallStatus'), (t) => t.startsWith('失败：'));
    assert.match(await page.textContent('#setRecallStatus'), /^失败：recall\.seconds /);
    assert.equal(fs.readFileSync(server.configPath, 'utf8'), before);
    assert.equal(await page.inputValue('#setRecallSeconds'), '31', 'the form keeps what was typed');

    await page.fill('#setRecallSeconds', '0');
    await page.fill('#setRecallMax', '');
    await page.fill('#setRecallDir', '  ');
    await page.fill('#setRecallKey', 'alt+f8');
    await page.click('#setRecallSave');
    await h.textWhen(page.locator('#banner'), (t) => t === '回溯保存设置已保存（热键改动需要重启 overlay/serve/live 才生效）');
    const sent = JSON.parse(v.apiRequests('PATCH', /^\/api\/config$/).at(-1).postData.toString());
    assert.deepEqual(sent, {
      hotkeys: { recallLabel: 'alt+f8' }, recall: { enabled: false, seconds: 3, dir: 'data/candidates', maxFiles: 200 },
    });
    await h.valueWhen(page.locator('#setRecallKey'), (x) => x === 'Alt+F8');
    const r = saved().recall;
    assert.deepEqual([r.enabled, r.seconds, r.maxFiles, r.dir], [false, 3, 200, 'data/candidates']);
  });

  // Settings written by hand or by another program, then read by the view.
  const patch = async (body) => {
    const r = await server.api('/api/config', {
      method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    await page.click('#btnReload');
    await page.waitForFunction(() => !document.querySelector('#btnReload').disabled);
  };

  // The size slider moves in steps of 4 from 24 and the opacity slider in
  // hundredths from 0.1; this process lists no monitor. Saving only the
  // margin keeps every stored value the controls cannot take.
  it('keeps stored values its sliders cannot take when only the margin is saved', async () => {
    const cases = [
      { size: 110, opacity: 0.333, shown: ['110 px', '0.33'] },
      { size: 98, opacity: 0.05, shown: ['98 px', '0.05'] },
      { size: 30, opacity: 0.999, shown: ['30 px', '1.00'] },
      { size: 22, opacity: 0.5, shown: ['22 px', '0.50'] },
    ];
    let margin = 6;
    for (const k of cases) {
      const what = JSON.stringify(k);
      const rest = { monitor: 1, durationMs: 1151, fadeInMs: 35, fadeOutMs: 45, maxSimultaneous: 3 };
      await patch({ overlay: { size: k.size, opacity: k.opacity, margin, ...rest } });
      await h.textWhen(page.locator('#setSizeText'), (t) => t === k.shown[0]);
      assert.equal(await page.textContent('#setOpacityText'), k.shown[1], what);
      margin += 1;
      await page.fill('#setMargin', String(margin));
      const before = v.apiRequests('PATCH', /^\/api\/config$/).length;
      await page.click('#setOverlaySave');
      await h.textWhen(page.locator('#setOverlayStatus'), (t) => t === '已保存');
      assert.equal(v.apiRequests('PATCH', /^\/api\/config$/).length, before + 1, what);
      const ov = saved().overlay;
      assert.deepEqual({ size: ov.size, opacity: ov.opacity, margin: ov.margin, monitor: ov.monitor,
        durationMs: ov.durationMs, fadeInMs: ov.fadeInMs, fadeOutMs: ov.fadeOutMs, maxSimultaneous: ov.maxSimultaneous },
      { size: k.size, opacity: k.opacity, margin, ...rest }, what);
      assert.deepEqual((await server.api('/api/config')).body.config.overlay, ov, what);
      // Read back after the save, the form still shows the stored values.
      assert.equal(await page.textContent('#setSizeText'), k.shown[0], what);
      assert.equal(await page.inputValue('#setMargin'), String(margin), what);
      if (k.size === 110) await h.screenshots(page, 'settings-size-kept');
    }

    // Once a slider moves, its own value is shown and saved.
    await page.fill('#setSize', '200');
    await page.fill('#setOpacity', '0.4');
    assert.equal(await page.textContent('#setSizeText'), '200 px');
    assert.equal(await page.textContent('#setOpacityText'), '0.40');
    await page.click('#setOverlaySave');
    await h.textWhen(page.locator('#setOverlayStatus'), (t) => t === '已保存');
    assert.deepEqual([saved().overlay.size, saved().overlay.opacity, saved().overlay.monitor], [200, 0.4, 1]);
  });

  // The number fields hold any number whatever their step, so the noise
  // panel sends what is stored when only its method changes.
  it('sends stored noise values off their fields\' steps as they are', async () => {
    const noise = { highPassHz: 125, strength: 1.55, gainFloorDb: -8.5, gateMarginDb: 4.5, gateFloorDbfs: -70.5 };
    await patch({ noise: { method: 'subtract', adaptiveGate: true, ...noise } });
    await h.valueWhen(page.locator('#setHighPass'), (x) => x === '125');
    await page.selectOption('#setNoiseMethod', 'highpass');
    await page.click('#setNoiseSave');
    await h.textWhen(page.locator('#banner'), (t) => t === '环境音设置已保存；若实时识别在跑，请先停止再启动');
    const sent = JSON.parse(v.apiRequests('PATCH', /^\/api\/config$/).at(-1).postData.toString());
    assert.deepEqual(sent, { noise: { method: 'highpass', adaptiveGate: true, ...noise } });
    const n = saved().noise;
    assert.deepEqual(Object.fromEntries(Object.keys(noise).map((k) => [k, n[k]])), noise);
  });
});

// With an overlay on the private X display: its state, the preview, the
// visibility switch and the overlay panel's save with its fallbacks.
describe('settings view with an overlay', {
  skip: skip || h.skipUnless(process.env.DISPLAY ? '' : 'no X display (scripts/services/xvfb.sh)'), timeout: 480000,
}, () => {
  let server;
  let pending = '';
  before(async () => {
    try {
      server = await h.startServe({ args: ['--overlay'], config: { recall: { enabled: false } } });
    } catch (e) {
      // A serve whose overlay is not built yet says so and ends.
      if (!e.message.includes(h.NOT_BUILT)) throw e;
      pending = 'waits for serve --overlay (not built in this version)';
      return;
    }
    await h.createItem(server, { name: '预览用', wav: wav(chirp()) });
  });
  after(async () => {
    await server?.stop();
  });

  it('shows the overlay state, previews, toggles and saves the overlay panel', async (t) => {
    if (pending) return t.skip(pending);
    const v = await h.openPage(server, '#/settings');
    const { page } = v;
    await h.textWhen(page.locator('#setOverlayState'), (t) => t.startsWith('悬浮窗：可用'));
    assert.match(await page.textContent('#setOverlayState'),
      /^悬浮窗：可用　·　可见 [是否]　·　矩形 -?\d+,-?\d+ \d+×\d+　·　XID 0x[0-9A-F]+　·　类名 .+　·　帧 \d+　·　待显示 \d+ \/ 丢弃 \d+　·　字体 .+　·　style 0x[0-9A-F]+ \/ exStyle 0x[0-9A-F]+　·　线程 \d+$/);
    assert.equal(await page.isHidden('#setOverlayNote'), true);
    assert.match(await page.inputValue('#setHotkeyRO'), /^.+　·　(成功|未注册)/);
    await h.screenshots(page, 'settings-overlay');

    await page.click('#setPreview');
    await h.textWhen(page.locator('#setOverlayStatus'), (t) => t.startsWith('已预览'));
    assert.equal(await page.textContent('#setOverlayStatus'), '已预览「预览用」（分数 0.93）');

    const shown = (await server.api('/api/overlay')).body.visible;
    await page.click('#setVisible');
    await h.textWhen(page.locator('#setOverlayStatus'), (t) => t === (shown ? '悬浮窗已隐藏' : '悬浮窗已显示'));
    await h.textWhen(page.locator('#setVisible'), (t) => t === (shown ? '显示悬浮窗' : '隐藏悬浮窗'));

    // Empty or zero fields fall back: x 0, opacity 0.85, at most 1 card.
    await page.fill('#setX', '');
    await page.fill('#setOpacity', '0.1');
    await page.fill('#setMaxSim', '0');
    const toggled = await page.textContent('#setOverlayStatus');
    await page.click('#setOverlaySave');
    await h.textWhen(page.locator('#setOverlayStatus'), (t) => t !== '保存中…' && t !== toggled);
    const sent = JSON.parse(v.apiRequests('PATCH', /^\/api\/config$/).at(-1).postData.toString()).overlay;
    assert.equal(sent.x, 0);
    assert.equal(sent.maxSimultaneous, 1);
    assert.equal(sent.opacity, 0.1);
    assert.equal(sent.anchor, 'bottom-right');
    assert.equal(await page.textContent('#setOverlayStatus'), '悬浮窗已即时生效');

    // A configured monitor this display does not have stays the setting
    // until one is chosen; no entry of the selector claims to be it.
    const monitorSaved = async () => {
      await page.click('#setOverlaySave');
      await h.textWhen(page.locator('#setOverlayStatus'), (t) => t !== '保存中…');
      return JSON.parse(fs.readFileSync(server.configPath, 'utf8')).overlay.monitor;
    };
    // The view read again after each save, so that no refresh is left to
    // come after the choice below.
    const reload = async () => {
      await page.click('#btnReload');
      await page.waitForFunction(() => !document.querySelector('#btnReload').disabled);
    };
    const r = await server.api('/api/config', {
      method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ overlay: { monitor: 5 } }),
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    await reload();
    assert.equal(await page.evaluate(() => document.querySelector('#setMonitor').selectedIndex), -1);
    assert.equal(await monitorSaved(), 5);
    await reload();
    assert.equal(await page.evaluate(() => document.querySelector('#setMonitor').selectedIndex), -1);
    await page.selectOption('#setMonitor', '0');
    assert.equal(await monitorSaved(), 0);
    assert.deepEqual(v.problems, []);
    await v.close();
  });
});
