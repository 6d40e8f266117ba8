// The live view against a real `serve`: a real-time file replay feeds the
// meters, the ranking bars, the hit panel and the timeline through the event
// stream; the page's own start and stop, the threshold editor and the
// hand-over of a hit to the new-item form.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import * as h from './harness.mjs';
import { wav, chirp, bed, concat, checkerPng, repeatWav } from './fixtures.mjs';

const skip = h.skipUnless();
after(() => h.closeBrowser());

describe('live view', { skip, timeout: 480000 }, () => {
  let server;
  let item;
  let recording;
  let long;

  before(async () => {
    server = await h.startServe();
    item = await h.createItem(server, {
      name: '上扫啁啾', wav: wav(chirp()), icon: checkerPng(64, [255, 160, 40, 255], [40, 120, 255, 255]),
      hints: [{ grid: '3x2', name: '宝箱' }, { grid: '3X2', name: '钥匙' }, { grid: '2x2', name: '药水' }],
    });
    await h.createItem(server, { name: '粉噪', wav: wav(bed({ seconds: 0.5, gain: 0.3, seed: 7 })) });
    // Quiet noise with the sweep four times over the run, so that a page
    // that is slow to enter the view still hears some of them.
    recording = path.join(server.dir, 'replay.wav');
    // It ends in digital silence, which has no level at all.
    fs.writeFileSync(recording, wav(concat(bed({ seconds: 1 }),
      ...Array.from({ length: 4 }, (_, i) => concat(chirp(), bed({ seconds: 1.4, seed: i + 2 }))), new Float32Array(24000))));
    // A run that lasts until it is stopped.
    long = path.join(server.dir, 'long.wav');
    fs.writeFileSync(long, wav(bed({ seconds: 60 })));
  });
  after(async () => {
    await server?.stop();
  });

  it('follows a real-time replay started elsewhere: meter, ranking, hits', async () => {
    // The page is loaded first, so that entering the view, not starting a
    // browser, is what the run has to outlast.
    const v = await h.openPage(server);
    const { page } = v;
    // The states the page reads, for the silence level it draws: the gate
    // adapts while a run goes, so a state read later may name another.
    const states = [];
    page.on('response', (r) => {
      if (r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/live') states.push(r.json().catch(() => null));
    });
    await h.textWhen(page.locator('#libSub'), (t) => t !== '正在加载…');
    const start = await server.api('/api/live/start', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ wav: recording, realtime: true, tickMs: 100, topN: 5 }),
    });
    assert.equal(start.status, 200, JSON.stringify(start.body));
    // Entering the view while a run is going connects to the stream at once.
    await page.evaluate(() => { location.hash = '#/live'; });
    await h.textWhen(page.locator('#liveSource'),
      (t) => /^运行中：文件回放 replay\.wav.*　库 .*library\.cwz　指纹 [0-9a-f]{12}…$/.test(t));
    assert.equal(await page.isDisabled('#liveStart'), true);
    assert.equal(await page.isDisabled('#liveStop'), false);
    // Both gate markers sit at the silence level of a running engine's
    // state the page has read (a state without an engine gives 0).
    const gates = () => page.evaluate(() => ['#levelGate', '#denoisedGate'].map((s) => parseFloat(document.querySelector(s).style.left)));
    const levels = async () => (await Promise.all(states)).map((s) => s?.match?.silenceDbfs).filter((l) => typeof l === 'number' && l !== 0);
    // Where the page puts a marker for a level: a percentage to two places.
    const gateAt = (dbfs) => Number(Math.min(100, Math.max(0, (dbfs + 60) / 60 * 100)).toFixed(2));
    const shownAt = await gates();
    await h.until(async () => (await levels()).some((l) => gateAt(l) === shownAt[0]), 'the state the gates were drawn from', 5000)
      .catch(async (e) => assert.fail(e.message + ': ' + JSON.stringify({ shownAt, levels: await levels() })));
    assert.equal(shownAt[1], shownAt[0]);
    for (const l of await levels()) assert.ok(l < 0, String(l));

    // A sweep lifts the level far above the bed and fills the meter, holds
    // the peak marker high and comes to lead the ranking (its first windows
    // may still rank the noise first). A sweep is short and each of these
    // shows at some tick of it, so the page is looked at on every frame.
    const seen = await (await page.waitForFunction(() => {
      const s = (window.cwSeen ??= {});
      // Text and fill are read at one moment, so they come from one tick.
      if (!s.fill && parseFloat(document.querySelector('#levelText').textContent) > -20) {
        s.fill = document.querySelector('#levelFill').style.clipPath;
      }
      if (parseFloat(document.querySelector('#levelPeak').style.left) > 50) s.peak = true;
      const name = document.querySelector('.rank-row.leader .rank-name');
      if (!s.leader && name && name.textContent.startsWith('#1 上扫啁啾')) {
        s.leader = { name: name.textContent, title: name.title, score: document.querySelector('.rank-row.leader .rank-score').textContent };
      }
      return s.fill && s.peak && s.leader ? s : null;
    }, null, { timeout: 60000 })).jsonValue();
    assert.match(seen.fill, /^inset\(0px? [0-9.]+% 0px? 0px?\)$/);
    assert.ok(parseFloat(seen.fill.split(' ')[1]) < 50, seen.fill);
    // The name is the hit label: the item's name and its hints.
    assert.equal(seen.leader.name, '#1 上扫啁啾｜3×2 宝箱 / 3×2 钥匙 / 2×2 药水');
    assert.equal(seen.leader.title, item.id);
    // A leading score may still be below zero in the first windows.
    assert.match(seen.leader.score, /^-?[01]\.\d{4}$/);

    // A hit: banner, hit panel grouped by grid, timeline entry.
    await page.locator('.hit-entry').first().waitFor({ timeout: 30000 });
    await h.textWhen(page.locator('#hitPanel .hit-title'), (t) => t !== '');
    assert.deepEqual(await page.locator('#hitPanel .hit-group-label').allTextContents(), ['3×2', '2×2']);
    assert.deepEqual(await page.locator('#hitPanel .hit-card-name').allTextContents(), ['宝箱', '钥匙', '药水']);
    const entry = page.locator('.hit-entry').first();
    assert.match(await entry.locator('.hit-entry-line').textContent(),
      /^\d\d:\d\d:\d\d\.\d{3}　分数 0\.\d{4}　margin (\d\.\d{3}|—)　电平 (-?\d+\.\d|-∞) dBFS　音频位置 \d+ ms$/);
    assert.equal(await entry.getByRole('button', { name: '打开条目' }).count(), 1);
    await h.screenshots(page, 'live-running');

    // The run ends by itself (late on a busy machine: the replay keeps pace
    // with the engine); the page closes the stream and shows the end.
    await h.until(async () => !(await server.api('/api/live')).body.running, 'the replay to end', 120000);
    await h.textWhen(page.locator('#liveSource'), (t) => t.startsWith('已停止：'));
    assert.equal(await page.isDisabled('#liveStart'), false);
    assert.equal(await page.isDisabled('#liveStop'), true);
    const state = (await server.api('/api/live')).body;
    assert.equal(state.running, false);
    assert.ok(state.eventCount >= 1);
    // The final state has no engine and gives its match settings as zeros:
    // the gates stay where they were.
    assert.equal(state.match.silenceDbfs, 0);
    assert.deepEqual(await gates(), shownAt);
    // Each hit of the run is listed once, although one on a tick's hop
    // arrives twice and those before the view subscribed come with a state.
    const lines = await page.locator('.hit-entry .hit-entry-line').allTextContents();
    assert.equal(lines.length, Math.min(50, state.eventCount), lines.join('\n'));
    assert.equal(new Set(lines).size, lines.length, lines.join('\n'));
    assert.equal(await page.textContent('#timelineHead'), '命中时间线（' + lines.length + '）');
    assert.match(await page.textContent('#liveStats'), /^块 \d+　·　音频 \d+\.\d s　·　窗口 \d+　·　tick \d+　·　命中 \d+　·　丢帧 \d+　·　单块 平均 /);
    // The last tick, in the silence, has no level: no text value, an empty meter.
    assert.equal(await page.textContent('#levelText'), '静音（-∞）');
    assert.equal(await page.evaluate(() => document.querySelector('#levelFill').style.clipPath), 'inset(0px 100% 0px 0px)');
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('starts and stops from the page and reports a failed start', async () => {
    const v = await h.openPage(server, '#/live');
    const { page } = v;
    await page.locator('#liveDevice option').first().waitFor({ state: 'attached' });
    assert.equal(await page.textContent('#liveDevice option'), '默认端点（系统默认播放设备）');

    await page.fill('#liveWav', path.join(server.dir, 'missing.wav'));
    await page.click('#liveStart');
    await h.textWhen(page.locator('#liveError'), (t) => t.startsWith('启动失败：'));
    assert.equal(await page.isVisible('#liveError'), true);

    // Cleared fields send the defaults. The page's replay runs unpaced and is
    // soon over; its hits come through the stream or with the final state,
    // and a hit's banner may follow the start's at once.
    await page.fill('#liveWav', '  ' + recording + ' ');
    await page.fill('#liveTick', '');
    await page.fill('#liveTop', '0');
    await page.click('#liveStart');
    await v.bannerWhen((t) => t === '实时识别已开始');
    const sent = v.apiRequests('POST', /^\/api\/live\/start$/).at(-1);
    assert.deepEqual(JSON.parse(sent.postData.toString()), { device: '', wav: recording, tickMs: 50, topN: 8 });
    assert.equal(await page.isVisible('#liveError'), false);
    await h.textWhen(page.locator('#liveSource'), (t) => t.startsWith('已停止：文件回放 replay.wav'));
    await page.locator('.hit-entry').first().waitFor();
    assert.equal(await page.isDisabled('#liveStart'), false);
    assert.equal(await page.isDisabled('#liveStop'), true);

    // A run started elsewhere is picked up by "刷新" and stopped here.
    await server.api('/api/live/start', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ wav: long, realtime: true }),
    });
    await page.click('#btnReload');
    await page.waitForFunction(() => !document.querySelector('#liveStop').disabled);
    await page.click('#liveStop');
    await v.bannerWhen((t) => t === '实时识别已停止');
    assert.match(await page.textContent('#liveSource'), /^已停止：文件回放 long\.wav/);
    assert.equal(await page.isDisabled('#liveStart'), false);
    assert.equal((await server.api('/api/live')).body.running, false);
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('applies a threshold and hands a hit to the new-item form', async () => {
    // A finished run leaves its hits in the state the view loads.
    await server.api('/api/live/start', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ wav: recording }),
    });
    await h.until(async () => !(await server.api('/api/live')).body.running, 'the replay to end', 120000);
    const v = await h.openPage(server, '#/live');
    const { page } = v;
    await page.locator('#thrItem option').first().waitFor({ state: 'attached' });
    await page.selectOption('#thrItem', item.id);
    assert.equal(await page.textContent('#thrValue'), '0.72');

    // A stored threshold the slider cannot reach is shown as stored, and
    // applied as shown while the slider has not moved.
    for (const [stored, shown] of [[0, '0.00'], [1, '1.00']]) {
      const r = await server.api('/api/items/' + item.id, {
        method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ threshold: stored }),
      });
      assert.equal(r.body.threshold, stored);
      await page.click('#btnReload');
      await h.textWhen(page.locator('#thrItem option:checked'), (t) => t === '上扫啁啾（阈值 ' + shown + '）');
      assert.equal(await page.textContent('#thrValue'), shown);
      await page.click('#thrApply');
      await h.textWhen(page.locator('#thrStatus'), (t) => t === '已保存（' + shown + '），实时链路立即生效');
      const sent = v.apiRequests('PATCH', new RegExp('^/api/items/' + item.id + '$')).at(-1);
      assert.deepEqual(JSON.parse(sent.postData.toString()), { threshold: stored });
      assert.equal((await server.api('/api/items/' + item.id)).body.threshold, stored);
    }
    await h.screenshots(page, 'live-threshold-stored');
    await page.fill('#thrRange', '0.83');
    assert.equal(await page.textContent('#thrValue'), '0.83');
    await page.click('#thrApply');
    await h.textWhen(page.locator('#thrStatus'), (t) => t === '已保存（0.83），实时链路立即生效');
    assert.equal((await server.api('/api/items/' + item.id)).body.threshold, 0.83);
    await h.textWhen(page.locator('#thrItem option:checked'), (t) => t === '上扫啁啾（阈值 0.83）');

    // With an empty inbox a hit opens the new-item form filled from it.
    await page.locator('.hit-entry').first().waitFor();
    await page.locator('.hit-entry').first().getByRole('button', { name: '注册成条目' }).click();
    await page.waitForFunction(() => location.hash === '#/new');
    assert.equal(await page.textContent('#banner'), '收件箱里没有候选项，已预填名称，请选择这次命中对应的音频文件');
    assert.match(await page.inputValue('#newName'), /^上扫啁啾/);
    assert.equal(await page.inputValue('#newTags'), '实时命中');
    assert.match(await page.inputValue('#newNote'),
      /^实时打分面板命中：分数 0\.\d{4}，margin (\d\.\d{3}|—)，电平 (-?\d+\.\d|-∞) dBFS，时间 \d{4}-\d\d-\d\d \d\d:\d\d。\n音频请在这里上传（收件箱里还没有候选项，按一下回溯热键就能自动存下来）。$/);
    assert.equal(await page.textContent('#audioName'), '拖到这里，或点击选择文件');
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  // Last, since its own two items would take part in the runs above.
  it('keeps the newest 50 hits of a run, newest first', async () => {
    // Two short sweeps, up and down, one after the other: a hit each, and
    // each item's cooldown over before its next sweep. Played in real time
    // after a quiet start, so that the page, already showing the view and
    // told of the run by "刷新", hears all but a few of them.
    const up = chirp({ seconds: 0.2, from: 2000, to: 6000 });
    const down = chirp({ seconds: 0.2, from: 6000, to: 2000 });
    await h.createItem(server, { name: '高扫上', wav: wav(up) });
    await h.createItem(server, { name: '高扫下', wav: wav(down) });
    const many = path.join(server.dir, 'many.wav');
    const lead = 2000;
    const sweeps = 70;
    fs.writeFileSync(many, wav(concat(bed({ seconds: lead / 1000 }),
      ...Array.from({ length: sweeps }, (_, i) => concat(i % 2 ? down : up, bed({ seconds: 0.1, seed: i + 2 }))))));
    const v = await h.openPage(server, '#/live');
    const { page } = v;
    await page.locator('#liveDevice option').first().waitFor({ state: 'attached' });
    const start = await server.api('/api/live/start', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ wav: many, realtime: true, tickMs: 500 }),
    });
    assert.equal(start.status, 200, JSON.stringify(start.body));
    const dropped = start.body.droppedByBackpressure;
    await page.click('#btnReload');
    await h.textWhen(page.locator('#liveSource'), (t) => t.startsWith('已停止：文件回放 many.wav'), 90000);
    const state = (await server.api('/api/live')).body;
    assert.ok(state.eventCount > 50, String(state.eventCount));
    // A message the stream had to drop would be a hit missing below.
    assert.equal(state.droppedByBackpressure, dropped);
    assert.equal(await page.locator('.hit-entry').count(), 50);
    assert.equal(await page.textContent('#timelineHead'), '命中时间线（50）');
    // All of this run (the view began with the hits of the run before).
    assert.deepEqual([...new Set(await page.locator('.hit-entry-title').allTextContents())].sort(), ['高扫上', '高扫下']);
    const at = (await page.locator('.hit-entry .hit-entry-line').allTextContents()).map((l) => Number(/音频位置 (\d+) ms$/.exec(l)[1]));
    assert.deepEqual(at, [...at].sort((a, b) => b - a), 'newest first');
    // The run's last hit is there: it falls in the last of the sweeps.
    assert.ok(at[0] > lead + (sweeps - 1) * 300, String(at[0]));
    assert.equal(await page.locator('.hit-entry.newest').count(), 1);
    assert.equal(await page.locator('.hit-entry').first().getAttribute('class'), 'hit-entry newest');
    assert.deepEqual(v.problems, []);
    await v.close();
  });
});

// A recorded game session and the library it was tried with: an unpaced
// replay that the page starts itself is over within a second or two, most
// of its hits published while the start is still being answered.
describe('live view on a recorded game session', { skip, timeout: 480000 }, () => {
  const testdata = (name) => fileURLToPath(new URL('../../../testdata/live-paths/' + name, import.meta.url));
  let server;

  before(async () => {
    server = await h.startServe({ libraryFrom: testdata('library.cwz') });
  });
  after(async () => {
    await server?.stop();
  });

  it('lists every hit of a fast replay it starts, as many as its statistics count', async () => {
    // Each replay on a fresh page: the hits of the one before, which the
    // view shows on entering, are not this run's. A first page without
    // hits, then pages that enter with the last run's (twice, for the race
    // between the stream and the start's answer).
    for (let run = 1; run <= 3; run++) {
      const v = await h.openPage(server, '#/live');
      const { page } = v;
      await page.locator('#liveDevice option').first().waitFor({ state: 'attached' });
      if (run > 1) await page.locator('.hit-entry').first().waitFor();
      await page.fill('#liveWav', testdata('gameplay.wav'));
      await page.click('#liveStart');
      // After the start's banner the source line reads "已停止" only once
      // the page has a state of the finished run.
      await v.bannerWhen((t) => t === '实时识别已开始');
      await h.textWhen(page.locator('#liveSource'), (t) => t.startsWith('已停止：文件回放 gameplay.wav'));
      const state = (await server.api('/api/live')).body;
      assert.equal(state.running, false);
      assert.ok(state.eventCount > 0 && state.eventCount <= 50, String(state.eventCount));
      // The same hits as the server holds, newest first, each once.
      const lines = await page.locator('.hit-entry .hit-entry-line').allTextContents();
      assert.deepEqual(lines.map((l) => Number(/音频位置 (\d+) ms$/.exec(l)[1])),
        state.events.map((e) => Math.round(e.audioMs)), 'run ' + run);
      assert.deepEqual(await page.locator('.hit-entry-title').allTextContents(),
        state.events.map((e) => e.hint || e.name), 'run ' + run);
      assert.equal(await page.textContent('#timelineHead'), '命中时间线（' + state.eventCount + '）');
      assert.match(await page.textContent('#liveStats'), new RegExp('　命中 ' + state.eventCount + '　'));
      if (run === 1) await h.screenshots(page, 'live-replay-done');
      assert.deepEqual(v.problems, []);
      await v.close();
    }
  });

  it('learns of the end of a run whose closing message a stalled page lost', async () => {
    // Eight times the session, a tick on every window (some 30000 messages,
    // as many as thirty times at 20 ms): far more than the stream's queue
    // and every buffer between it and the page hold while the page does not
    // read (a third of that was sometimes not).
    const long = path.join(server.dir, 'long.wav');
    fs.writeFileSync(long, repeatWav(fs.readFileSync(testdata('gameplay.wav')), 8));
    const v = await h.openPage(server, '#/live');
    const { page } = v;
    // A request the test answers after 100 ms: a wait that holds the page's
    // thread without spinning, which would take a core from the run.
    await page.route('**/cw-test-hold', async (route) => {
      await sleep(100);
      await route.fulfill({ status: 204 });
    });
    await page.locator('#liveDevice option').first().waitFor({ state: 'attached' });
    await page.fill('#liveWav', long);
    await page.fill('#liveTick', '1');
    const before = (await server.api('/api/live')).body;
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/live/start'));
    await page.click('#liveStart');
    await sent;
    // The page's own thread is held, reading nothing from its stream, until
    // the run it started is over (synchronous requests see to that).
    await page.evaluate((startedBefore) => {
      const get = (url) => {
        const x = new XMLHttpRequest();
        x.open('GET', url, false);
        x.send();
        return x.responseText;
      };
      for (;;) {
        const s = JSON.parse(get('/api/live'));
        if (s.startedAt !== startedBefore && !s.running) return;
        get('/cw-test-hold');
      }
    }, before.startedAt);
    const state = (await server.api('/api/live')).body;
    assert.ok(state.droppedByBackpressure > before.droppedByBackpressure, 'the stream lost messages');
    await h.textWhen(page.locator('#liveSource'), (t) => t.startsWith('已停止：文件回放 long.wav'));
    assert.ok(state.eventCount > 50, String(state.eventCount));
    const lines = await page.locator('.hit-entry .hit-entry-line').allTextContents();
    assert.deepEqual(lines.map((l) => Number(/音频位置 (\d+) ms$/.exec(l)[1])), state.events.map((e) => Math.round(e.audioMs)));
    assert.equal(await page.textContent('#timelineHead'), '命中时间线（50）');
    assert.match(await page.textContent('#liveStats'), new RegExp('　命中 ' + state.eventCount + '　'));
    assert.equal(await page.isDisabled('#liveStart'), false);
    assert.deepEqual(v.problems, []);
    await v.close();
  });
});
