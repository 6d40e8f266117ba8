// The candidate inbox against a real `serve`: without recall it explains
// itself; with recall (capture from the private PulseAudio daemon) it saves
// the last seconds as candidates, plays them, and enters them into the
// library as a new item or as one more sample, or discards them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { wav, chirp, bed, checkerPng } from './fixtures.mjs';

const skip = h.skipUnless();
after(() => h.closeBrowser());

describe('candidate inbox without recall', { skip, timeout: 480000 }, () => {
  let server;
  before(async () => {
    server = await h.startServe({ config: { recall: { enabled: false }, hotkeys: { recallLabel: 'F7' } } });
  });
  after(async () => {
    await server?.stop();
  });

  it('shows the server note, an empty inbox and no save button', async () => {
    const v = await h.openPage(server, '#/candidates');
    const { page } = v;
    await h.textWhen(page.locator('#candNote'), (t) => t !== '');
    const d = (await server.api('/api/candidates')).body;
    assert.equal(d.available, false);
    assert.equal(await page.textContent('#candNote'), '按热键（不需要切出游戏）或点「立即保存」，音频立刻落盘为候选项；' + d.note);
    assert.equal(await page.isDisabled('#candSave'), true);
    assert.equal(await page.isVisible('#candEmpty'), true);
    assert.equal(await page.inputValue('#candHotkey'), 'F7');
    assert.match(await page.textContent('#candState'), /^热键 F7：未注册　·　环形缓冲 0 秒（当前已覆盖 0 秒）　·　收件箱 0 \/ 0 个　·　目录 /);
    assert.equal(await page.isHidden('#candBadge'), true);
    // A candidate address for a candidate that is not there says so.
    await page.evaluate(() => { location.hash = '#/candidates/000009-20240101-000000'; });
    await h.textWhen(page.locator('#banner'), (t) => t.startsWith('候选项 '));
    assert.equal(await page.textContent('#banner'), '候选项 000009-20240101-000000 已经不在收件箱里了（可能已被录入或丢弃）');
    await h.screenshots(page, 'inbox-disabled');
    assert.deepEqual(v.problems, []);
    await v.close();
  });
});

// Plays a recording into the private daemon's default sink, where the serve
// host's capture records it into the recall ring.
function playIntoSink(bytes, dir) {
  const f = path.join(dir, 'play.wav');
  fs.writeFileSync(f, bytes);
  const r = spawnSync('paplay', ['--device=' + process.env.CW_TEST_SINK, f], { timeout: 10000 });
  return r.status === 0;
}

describe('candidate inbox with recall', { skip: skip || h.skipUnless(h.pulseMissing()), timeout: 480000 }, () => {
  let server;
  let target;
  before(async () => {
    // The save-time guess searches the index serve loads at start-up, so the
    // library has its item before this serve starts.
    const first = await h.startServe();
    try {
      target = await h.createItem(first, { name: '已有条目', wav: wav(chirp()) });
      server = await h.startServe({
        libraryFrom: first.library,
        config: (dir) => ({ recall: { enabled: true, seconds: 2, maxFiles: 50, dir: path.join(dir, 'cands') } }),
      });
    } finally {
      await first.stop();
    }
  });
  after(async () => {
    await server?.stop();
  });

  it('saves once per double click, then promotes to a new item', async () => {
    const v = await h.openPage(server, '#/candidates');
    const { page } = v;
    await h.textWhen(page.locator('#candSave'), (t) => t === '立即保存最近 2 秒');
    await page.waitForFunction(() => !document.querySelector('#candSave').disabled);
    // A save keeps what the ring holds: the whole 2 s once it has heard them.
    await h.until(async () => (await server.api('/api/recall')).body.coveredSeconds >= 2, 'the ring to hold 2 s');
    playIntoSink(wav(chirp({ seconds: 0.8 })), server.dir);

    await page.dblclick('#candSave');
    await page.locator('.cand-card').first().waitFor();
    assert.equal(v.apiRequests('POST', /^\/api\/recall\/trigger$/).length, 1);
    assert.deepEqual(JSON.parse(v.apiRequests('POST', /^\/api\/recall\/trigger$/)[0].postData.toString()), { source: 'api' });
    assert.equal(await page.textContent('#candStatus'), '已保存');
    assert.match(await page.textContent('#banner'), /^已保存候选项 \d{6}-\d{8}-\d{6}（2\.00 秒，峰值 (-?\d+\.\d\d|-∞) dBFS）$/);
    assert.equal(await page.textContent('#candBadge'), '1');
    const c = (await server.api('/api/candidates')).body.items[0];
    // The library's one item is always the top-1 of the guess, whatever its score.
    assert.equal(c.guessId, target.id, JSON.stringify(c));
    const card = page.locator('.cand-card').first();
    assert.equal(await card.locator('.cand-id').textContent(), c.id);
    const peak = c.peakDbfs === null ? '-∞ dBFS（数字静音）' : c.peakDbfs.toFixed(2) + ' dBFS';
    const guess = '猜测 已有条目' + (c.guessScore === undefined ? '' : ' ' + c.guessScore.toFixed(3));
    assert.match(await card.locator('.cand-line').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d　/);
    assert.equal((await card.locator('.cand-line').textContent()).slice(16), '　时长 2.00 秒　峰值 ' + peak + '　' + guess + '　来源 api');
    assert.equal(await card.locator('textarea').inputValue(), '回溯保存候选项 ' + c.id + '：2.00 秒，峰值 ' +
      (c.peakDbfs === null ? '-∞（数字静音）' : c.peakDbfs.toFixed(2) + ' dBFS') +
      '，保存瞬间的 top-1 是「已有条目」分数 ' + (c.guessScore ?? 0).toFixed(4) + '，来源 api。');
    // A guess fills the name and the tags.
    assert.equal(await card.locator('input[type=text]').first().inputValue(), '已有条目');
    assert.equal(await card.locator('input[type=text]').nth(1).inputValue(), '实时命中');

    // The player fetches the candidate only when played.
    assert.equal(v.apiRequests('GET', /\.wav$/).length, 0);
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/candidates/' + c.id + '.wav')),
      card.locator('audio').evaluate((a) => a.play()),
    ]);
    assert.ok([200, 206].includes(res.status()));
    await h.screenshots(page, 'inbox-card');

    // A new item needs a name.
    await card.locator('input[type=text]').first().fill('');
    await card.getByRole('button', { name: '提交入库' }).click();
    assert.equal(await card.locator('.status').textContent(), '新建条目必须填名称');

    await card.locator('input[type=text]').first().fill('  回溯音效 ');
    await card.locator('input[type=text]').nth(1).fill('recall，new');
    await card.locator('.hint-grid').fill('1x1');
    await card.locator('.hint-name').fill('金币');
    await card.locator('.hint-row input[type=file]').setInputFiles({
      name: 'coin.png', mimeType: 'image/png', buffer: checkerPng(32, [240, 200, 0, 255], [0, 0, 0, 255]),
    });
    await card.getByRole('button', { name: '提交入库' }).click();
    await page.waitForFunction(() => /^#\/item\/[0-9a-f]{8}$/.test(location.hash));
    const id = (await page.evaluate(() => location.hash)).slice('#/item/'.length);
    assert.equal(await page.textContent('#banner'), '已创建条目「回溯音效」（id=' + id + '），样本 1 个');
    const item = (await server.api('/api/items/' + id)).body;
    assert.deepEqual(item.tags, ['recall', 'new']);
    assert.equal(item.samples[0].source, 'recall');
    assert.deepEqual(item.displayHints.map((x) => [x.grid, x.name, !!x.iconUrl]), [['1x1', '金币', true]]);
    assert.equal((await server.api('/api/candidates')).body.count, 0);
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('appends a candidate to an existing item and discards another', async () => {
    for (let i = 0; i < 2; i++) {
      const r = await server.api('/api/recall/trigger', { method: 'POST', body: '{}' });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
    const v = await h.openPage(server, '#/candidates');
    const { page } = v;
    await page.locator('.cand-card').nth(1).waitFor();
    assert.equal(await page.textContent('#candBadge'), '2');
    const [newer, older] = (await server.api('/api/candidates')).body.items;

    const card = page.locator('.cand-card').first();
    const mode = card.locator('select');
    assert.deepEqual((await mode.locator('option').allTextContents()).slice(0, 1), ['新建条目']);
    await mode.selectOption(target.id);
    assert.match(await mode.locator('option:checked').textContent(), /^追加到「已有条目」（1 个样本）$/);
    await card.getByRole('button', { name: '提交入库' }).click();
    await h.textWhen(page.locator('#banner'), (t) => t === '已把候选项追加为「已有条目」的第 2 个样本');
    const promote = v.apiRequests('POST', /\/promote$/).at(-1);
    assert.ok(promote.url.endsWith('/api/candidates/' + encodeURIComponent(newer.id) + '/promote'));
    assert.equal(await page.evaluate(() => location.hash), '#/candidates');
    await h.textWhen(page.locator('#candBadge'), (t) => t === '1');
    assert.equal((await server.api('/api/items/' + target.id)).body.sampleCount, 2);

    const asked = v.expectDialog(true);
    await page.locator('.cand-card').first().getByRole('button', { name: '丢弃' }).click();
    assert.equal(await asked, '丢弃候选项 ' + older.id + '？这段音频会被删除。');
    await h.textWhen(page.locator('#banner'), (t) => t === '候选项已丢弃');
    await page.locator('#candEmpty').waitFor();
    assert.equal(await page.isHidden('#candBadge'), true);
    assert.equal((await server.api('/api/candidates')).body.count, 0);
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('focuses the candidate an address names; a silent one without a guess shows so', async () => {
    const saved = (await server.api('/api/recall/trigger', { method: 'POST', body: '' })).body.candidate;
    // A candidate as the store keeps it on disk: silent, no guess, no source.
    const id = '000009-20240101-000000';
    const dir = path.join(server.dir, 'cands');
    fs.writeFileSync(path.join(dir, id + '.wav'), wav(new Float32Array(48000)));
    fs.writeFileSync(path.join(dir, id + '.json'), JSON.stringify({
      id, file: path.join(dir, id + '.wav'), seconds: 1, peakDbfs: 0, silent: true, frames: 48000, createdAt: '2024-01-01T00:00:00Z',
    }));
    const v = await h.openPage(server, '#/candidates/' + encodeURIComponent(saved.id));
    const { page } = v;
    await page.locator('.cand-card.focus').waitFor();
    assert.equal(await page.locator('.cand-card.focus .cand-id').textContent(), saved.id);
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.cand-card.focus input[type=text]')), true);
    assert.equal(await page.locator('.tab.active').textContent(), '候选项2');

    const quiet = page.locator('.cand-card').filter({ has: page.locator('.cand-id', { hasText: id }) });
    assert.equal((await quiet.locator('.cand-line').textContent()).slice(16), '　时长 1.00 秒　峰值 -∞ dBFS（数字静音）　无猜测');
    assert.equal(await quiet.locator('textarea').inputValue(), '回溯保存候选项 ' + id + '：1.00 秒，峰值 -∞（数字静音）。');
    assert.deepEqual([await quiet.locator('input[type=text]').first().inputValue(), await quiet.locator('input[type=text]').nth(1).inputValue()], ['', '']);
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('counts a save made elsewhere through the live stream, and reloads the inbox it shows', async () => {
    const held = (await server.api('/api/candidates')).body.count;
    assert.ok(held >= 1, String(held));
    const replay = path.join(server.dir, 'quiet.wav');
    fs.writeFileSync(replay, wav(bed({ seconds: 30 })));
    const start = await server.api('/api/live/start', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ wav: replay, realtime: true }),
    });
    assert.equal(start.status, 200, JSON.stringify(start.body));
    try {
      const v = await h.openPage(server, '#/live');
      const { page } = v;
      await h.textWhen(page.locator('#liveSource'), (t) => /^运行中：.*指纹 /.test(t));
      await h.textWhen(page.locator('#candBadge'), (t) => t === String(held));
      const trigger = () => server.api('/api/recall/trigger', { method: 'POST', body: '{"source":"script"}' });
      const first = (await trigger()).body.candidate;
      await h.textWhen(page.locator('#candBadge'), (t) => t === String(held + 1));
      await v.bannerWhen((t) => new RegExp('^已保存候选项 ' + first.id + '（\\d+\\.\\d\\d 秒，峰值 (-?\\d+\\.\\d\\d|-∞) dBFS）$').test(t));

      // The inbox keeps the stream open and reloads on the next save.
      await page.click('.tab[data-tab=candidates]');
      await page.locator('.cand-card').nth(held).waitFor();
      const second = (await trigger()).body.candidate;
      await page.locator('.cand-card .cand-id', { hasText: second.id }).waitFor();
      assert.equal(await page.locator('.cand-card').count(), held + 2);
      assert.equal(await page.textContent('#candBadge'), String(held + 2));
      assert.equal(v.apiRequests('POST', /^\/api\/recall\/trigger$/).length, 0, 'the saves came from elsewhere');
      assert.deepEqual(v.problems, []);
      await v.close();
    } finally {
      await server.api('/api/live/stop', { method: 'POST' });
    }
  });
});
