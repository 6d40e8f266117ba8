// The library views in a real browser against a real `serve`: the list with
// search and sorts, the new-item form with its drop zones and grid-hint
// editor, the item detail with samples and players, and the safety rules
// (library text is shown as text; submit buttons cannot send twice).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from './harness.mjs';
import { wav, chirp, stereo, checkerPng } from './fixtures.mjs';

const skip = h.skipUnless();
after(() => h.closeBrowser());

const sweep = wav(chirp());
// An upload the server must resample and mix down.
const sweepCD = wav(stereo(chirp({ rate: 44100 })), { rate: 44100, channels: 2 });
const iconPng = checkerPng(64, [255, 160, 40, 255], [40, 120, 255, 255]);
const hintPngA = checkerPng(32, [200, 30, 30, 255], [20, 20, 20, 255]);
const hintPngB = checkerPng(32, [30, 200, 30, 255], [20, 20, 20, 255]);

// A file handed to the page as a real drop on a drop zone.
async function dropFile(page, selector, bytes, name, type) {
  const dt = await page.evaluateHandle(({ b64, name, type }) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const d = new DataTransfer();
    d.items.add(new File([raw], name, { type }));
    return d;
  }, { b64: bytes.toString('base64'), name, type });
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: dt });
  await page.dispatchEvent(selector, 'drop', { dataTransfer: dt });
}

describe('library views', { skip, timeout: 480000 }, () => {
  let server;

  before(async () => {
    server = await h.startServe();
  });
  after(async () => {
    await server?.stop();
  });

  it('creates an item from a WAV and a PNG, shows it and plays its sample', async () => {
    const v = await h.openPage(server);
    const { page } = v;
    await page.locator('#listEmpty').waitFor();
    assert.equal(await page.locator('#listEmpty').innerText(), '还没有音效条目。\n\n点右上角「+ 新增条目」，把 wav / mp3 拖进去即可。');
    assert.equal(await page.locator('#listNoMatch').isVisible(), false);

    await page.click('#btnNew');
    await page.waitForFunction(() => location.hash === '#/new');
    // The audio zone opens the file dialog; the picture arrives by drag and drop.
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#audioZone')]);
    await chooser.setFiles({ name: 'sweep.wav', mimeType: 'audio/wav', buffer: sweepCD });
    assert.equal(await page.inputValue('#newName'), 'sweep');
    assert.equal(await page.textContent('#audioName'), 'sweep.wav（' + (sweepCD.length / 1024).toFixed(1) + ' KiB）');
    await dropFile(page, '#iconZone', iconPng, 'icon.png', 'image/png');
    assert.equal(await page.locator('#iconPreview').isVisible(), true);

    await page.fill('#newName', '  上扫啁啾  ');
    await page.fill('#newTags', 'sweep， ui;界面');
    await page.fill('#newThreshold', '0.8');
    // Rows A (picture), B (empty) and C (picture): the hints are A and C,
    // their pictures hintIcon0 and hintIcon1, so C's lands on the second hint.
    const editor = page.locator('#newHints');
    await editor.getByRole('button', { name: '＋ 增加一行' }).click();
    await editor.getByRole('button', { name: '＋ 增加一行' }).click();
    const rows = editor.locator('.hint-row');
    assert.equal(await rows.count(), 3);
    await rows.nth(0).locator('.hint-grid').fill('3x2');
    await rows.nth(0).locator('.hint-name').fill('宝箱');
    await rows.nth(0).locator('input[type=file]').setInputFiles({ name: 'a.png', mimeType: 'image/png', buffer: hintPngA });
    await rows.nth(2).locator('.hint-grid').fill('2X2');
    await rows.nth(2).locator('.hint-name').fill('钥匙');
    await rows.nth(2).locator('input[type=file]').setInputFiles({ name: 'c.png', mimeType: 'image/png', buffer: hintPngB });
    assert.equal(await rows.nth(0).locator('.hint-pic img').count(), 1);

    // A double click sends one request: the button is disabled while it runs.
    await page.dblclick('#newSubmit');
    await page.waitForFunction(() => /^#\/item\/[0-9a-f]{8}$/.test(location.hash));
    const posts = v.apiRequests('POST', /^\/api\/items$/);
    assert.equal(posts.length, 1);
    assert.match(posts[0].headers['content-type'], /^multipart\/form-data/);

    const id = (await page.evaluate(() => location.hash)).slice('#/item/'.length);
    await h.textWhen(page.locator('#detName'), (t) => t === '上扫啁啾');
    assert.match(await page.textContent('#banner'), new RegExp('^已添加「上扫啁啾」，id=' + id + '$'));
    const item = (await server.api('/api/items/' + id)).body;
    assert.deepEqual(item.tags, ['sweep', 'ui', '界面']);
    assert.equal(item.threshold, 0.8);
    assert.deepEqual(item.displayHints.map((x) => [x.grid, x.name, !!x.iconUrl]), [['3x2', '宝箱', true], ['2x2', '钥匙', true]]);

    // The detail shows the stored sample and plays it from the server.
    assert.equal(await page.textContent('#detSamplesHead'), '样本列表（1）');
    const cells = await page.locator('#detSamples tr').first().locator('td').allTextContents();
    assert.deepEqual(cells.slice(0, 5), ['1', 'samples/0001.wav', '0.600 s', 'wav · 44100 Hz · 2 ch （已重采样） （已混音）', cells[4]]);
    assert.match(cells[4], /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(await page.locator('#detHints .hint-pic img').count(), 2);
    assert.equal(v.apiRequests('GET', /\/samples\/1\.wav$/).length, 0, 'players load nothing until played');
    const [wavResponse] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/items/' + id + '/samples/1.wav')),
      page.evaluate(() => document.querySelector('#detSamples audio').play()),
    ]);
    assert.ok([200, 206].includes(wavResponse.status()));
    assert.equal(wavResponse.headers()['content-type'], 'audio/wav');
    await page.waitForFunction(() => {
      const a = document.querySelector('#detSamples audio');
      return a.ended || a.currentTime > 0.1;
    });

    await h.screenshots(page, 'item-detail');
    await page.click('#detBack');
    await page.locator('.card').first().waitFor();
    assert.equal(await page.textContent('#listCount'), '1 / 1 条');
    const card = page.locator('.card').first();
    assert.equal(await card.locator('.card-name').textContent(), '上扫啁啾');
    assert.deepEqual(await card.locator('.card-meta span').allTextContents(), ['样本 1', '阈值 0.80']);
    assert.equal(await card.locator('.card-hints').textContent(), '3×2 宝箱 · 2×2 钥匙');
    assert.equal(await page.textContent('#figItems'), '1');
    assert.equal(await page.textContent('#figSamples'), '1');
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('refuses a form without audio or with a blank name and sends nothing', async () => {
    const v = await h.openPage(server, '#/new');
    const { page } = v;
    await page.click('#newSubmit');
    assert.equal(await page.textContent('#newStatus'), '请先选择音频文件');
    await page.setInputFiles('#audioInput', { name: 'x.wav', mimeType: 'audio/wav', buffer: sweep });
    await page.fill('#newName', '   ');
    await page.click('#newSubmit');
    assert.equal(await page.textContent('#newStatus'), '名称必填');
    assert.equal(v.apiRequests('POST', /^\/api\/items$/).length, 0);
    await h.screenshots(page, 'new-item');
    // "取消" clears the form and returns to the list.
    await page.click('#newCancel');
    await page.waitForFunction(() => location.hash === '#/');
    await page.click('#btnNew');
    assert.equal(await page.inputValue('#newName'), '');
    assert.equal(await page.textContent('#audioName'), '拖到这里，或点击选择文件');
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  it('edits an item, adds and deletes samples, then deletes the item', async () => {
    const created = await h.createItem(server, { name: '粉噪爆裂', wav: sweep, tags: 'boom' });
    const v = await h.openPage(server, '#/item/' + created.id);
    const { page } = v;
    await h.textWhen(page.locator('#detName'), (t) => t === '粉噪爆裂');

    // A blank name is refused by the server and the form keeps what was typed.
    await page.fill('#detNameInput', '  ');
    await page.click('#detSave');
    await h.textWhen(page.locator('#detStatus'), (t) => t.startsWith('失败：'));
    assert.equal(await page.textContent('#detStatus'), '失败：名称不能为空');

    // Without new pictures the patch is JSON.
    await page.fill('#detNameInput', '粉噪爆裂（改）');
    await page.fill('#detTagsInput', 'boom, 爆炸；噪声');
    await page.fill('#detThreshold', '0.9');
    await page.fill('#detCooldown', '250');
    await page.fill('#detProfile', '');
    await page.fill('#detNote', '备注一行');
    await page.click('#detSave');
    await h.textWhen(page.locator('#detStatus'), (t) => t === '已保存');
    const jsonPatch = v.apiRequests('PATCH', /^\/api\/items\//).at(-1);
    assert.match(jsonPatch.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(jsonPatch.postData.toString()), {
      name: '粉噪爆裂（改）', tags: ['boom', '爆炸', '噪声'], note: '备注一行', displayHints: [],
      threshold: 0.9, cooldownMs: 250, profile: 'default',
    });
    let item = (await server.api('/api/items/' + created.id)).body;
    assert.equal(item.name, '粉噪爆裂（改）');
    assert.equal(item.cooldownMs, 250);
    await h.textWhen(page.locator('#detName'), (t) => t === '粉噪爆裂（改）');

    // A new icon sends a form with the patch beside the file.
    await page.setInputFiles('#detIconInput', { name: 'new.png', mimeType: 'image/png', buffer: iconPng });
    await page.click('#detSave');
    await h.textWhen(page.locator('#detStatus'), (t) => t === '已保存');
    const formPatch = v.apiRequests('PATCH', /^\/api\/items\//).at(-1);
    assert.match(formPatch.headers['content-type'], /^multipart\/form-data/);
    const icon = await fetch(server.url + 'api/items/' + created.id + '/icon.png');
    assert.equal(icon.status, 200);

    // Adding a sample without a file is refused on the page.
    await page.click('#detAddSample');
    assert.equal(await page.textContent('#detSampleStatus'), '请选择音频文件');
    await page.setInputFiles('#detSampleInput', { name: 'second.wav', mimeType: 'audio/wav', buffer: wav(chirp({ seconds: 0.4 })) });
    await page.click('#detAddSample');
    await h.textWhen(page.locator('#detSampleStatus'), (t) => t === '已追加（共 2 个）');
    assert.equal(await page.locator('#detSamples tr').count(), 2);
    assert.equal(await page.inputValue('#detSampleInput'), '');

    // Deleting sample 1 renumbers the rest.
    const asked = v.expectDialog(true);
    await page.locator('#detSamples tr').first().getByRole('button', { name: '删除' }).click();
    assert.equal(await asked, '删除样本 1？剩余样本会重新编号。');
    await h.textWhen(page.locator('#detSamplesHead'), (t) => t === '样本列表（1）');
    assert.equal(await page.textContent('#banner'), '样本已删除');
    assert.equal(await page.locator('#detSamples tr td').nth(2).textContent(), '0.400 s');
    item = (await server.api('/api/items/' + created.id)).body;
    assert.equal(item.sampleCount, 1);

    // Declining the question keeps the item; accepting deletes it.
    const declined = v.expectDialog(false);
    await page.click('#detDelete');
    assert.equal(await declined, '确定删除条目「粉噪爆裂（改）」？该条目及其所有样本都会从库中移除。');
    assert.equal((await server.api('/api/items/' + created.id)).status, 200);
    const accepted = v.expectDialog(true);
    await page.click('#detDelete');
    await accepted;
    await page.waitForFunction(() => location.hash === '#/');
    await h.textWhen(page.locator('#banner'), (t) => t === '条目已删除');
    assert.equal((await server.api('/api/items/' + created.id)).status, 404);
    assert.deepEqual(v.problems, []);
    await v.close();
  });

  // Refused saves, each in a server of its own: once another program has
  // replaced its library file it saves nothing more; a lock file replaced by
  // a link refuses the save and is never followed.
  const refusals = [
    {
      what: 'another program replaced the library file',
      shot: 'item-not-saved',
      meddle(own) {
        fs.writeFileSync(own.library + '.new', fs.readFileSync(own.library));
        fs.renameSync(own.library + '.new', own.library);
      },
      why: (own) => '音效库文件 ' + own.library + ' 在本进程读入或上次保存之后被另一个程序替换了；为了不覆盖那个程序写入的' +
        '内容，这次修改没有写入音效库文件。请重新启动这个进程，它会重新读入音效库',
    },
    {
      what: 'the lock file was replaced by a symbolic link',
      shot: 'item-not-saved-lock-link',
      meddle(own) {
        fs.rmSync(own.library + '.lock');
        fs.symlinkSync(own.library + '.victim', own.library + '.lock');
      },
      why: (own) => '音效库 ' + own.library + ' 的锁文件 ' + own.library + '.lock 是一个符号链接，cobblewisp 不会跟着它' +
        '写入；这次修改没有写入音效库文件，请删除它后再保存',
    },
  ];
  for (const c of refusals) {
    it('tells a change the server refused to save as not saved, in a banner that stays: ' + c.what, async () => {
      const own = await h.startServe();
      try {
        const created = await h.createItem(own, { name: '原来的名字', wav: sweep });
        const v = await h.openPage(own, '#/item/' + created.id);
        const { page } = v;
        await h.textWhen(page.locator('#detName'), (t) => t === '原来的名字');
        c.meddle(own);
        const before = fs.readFileSync(own.library);
        await page.clock.install();
        await page.fill('#detNameInput', '新名字');
        const answer = page.waitForResponse((r) => r.request().method() === 'PATCH');
        await page.click('#detSave');
        assert.equal((await answer).status(), 409);
        const why = c.why(own);
        await h.textWhen(page.locator('#detStatus'), (t) => t !== '保存中…');
        assert.equal(await page.textContent('#detStatus'), '未保存：' + why);
        assert.equal(await page.locator('#detStatus.err').count(), 1);
        assert.equal(await page.textContent('#banner'), '修改没有保存：' + why);
        assert.equal(await page.locator('#banner.err').count(), 1);
        // Other banners go after a few seconds; this one stays.
        await page.clock.runFor(10000);
        assert.equal(await page.locator('#banner').isVisible(), true);
        await h.screenshots(page, c.shot);
        assert.ok(fs.readFileSync(own.library).equals(before), 'the library file was written');
        assert.equal(fs.existsSync(own.library + '.victim'), false, 'the link was followed');
        assert.deepEqual(v.problems, []);
        await v.close();
      } finally {
        await own.stop();
      }
    });
  }

  it('shows library text as text, never as markup', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const created = await h.createItem(server, {
      name: evil, wav: sweep, tags: '<b>tag</b>', hints: [{ grid: '2x2', name: '<script>alert(2)</script>' }],
    });
    const v = await h.openPage(server);
    const { page } = v;
    await page.fill('#search', 'onerror');
    await h.textWhen(page.locator('#listCount'), (t) => t.startsWith('1 / '));
    const card = page.locator('.card').first();
    assert.equal(await card.locator('.card-name').textContent(), evil);
    assert.equal(await card.locator('.chip').textContent(), '<b>tag</b>');
    assert.equal(await card.locator('.card-hints').textContent(), '2×2 <script>alert(2)</script>');
    await h.screenshots(page, 'library-list-escaped');
    await card.click();
    await h.textWhen(page.locator('#detName'), (t) => t === evil);
    assert.equal(await page.inputValue('#detNameInput'), evil);
    // No element was made from the text: no stray image, script or bold.
    assert.equal(await page.locator('img[src="x"], main script, .card-name b, #detTags b').count(), 0);
    assert.deepEqual(v.problems, []);
    await (await server.api('/api/items/' + created.id, { method: 'DELETE' }));
    await v.close();
  });

  it('searches and sorts the list and routes unknown addresses to it', async () => {
    const made = [];
    for (const [name, tags, samples] of [['阿尔法', 'alpha', 1], ['贝塔', 'beta x', 3], ['伽马', 'gamma', 2]]) {
      const it = await h.createItem(server, { name, wav: sweep, tags });
      for (let i = 1; i < samples; i++) {
        const fd = new FormData();
        fd.append('audio', new Blob([sweep], { type: 'audio/wav' }), 'more.wav');
        await server.api('/api/items/' + it.id + '/samples', { method: 'POST', body: fd });
      }
      made.push(it);
    }
    const v = await h.openPage(server, '#/foo');
    const { page } = v;
    await page.locator('.card').first().waitFor();
    await h.textWhen(page.locator('#listCount'), (t) => /^[3-9] \/ /.test(t));
    await h.screenshots(page, 'library-list');
    const names = () => page.locator('.card .card-name').allTextContents();
    const byPinyin = [...made.map((m) => m.name)].sort(new Intl.Collator('zh-Hans-CN').compare);
    for (const [sort, want] of [
      ['created_desc', ['伽马', '贝塔', '阿尔法']],
      ['created_asc', ['阿尔法', '贝塔', '伽马']],
      ['name', byPinyin],
      ['samples', ['贝塔', '伽马', '阿尔法']],
    ]) {
      await page.selectOption('#sort', sort);
      assert.deepEqual((await names()).filter((n) => want.includes(n)), want, sort);
    }
    for (const [q, want] of [['ALPHA', ['阿尔法']], ['  x ', ['贝塔']], ['伽', ['伽马']], ['无此条目', []]]) {
      await page.fill('#search', q);
      assert.deepEqual(await names(), want, q);
      assert.equal(await page.locator('#listNoMatch').isVisible(), want.length === 0, q);
    }
    // Nothing matches, but the library has items: not the empty library's text.
    assert.equal(await page.locator('#listEmpty').isVisible(), false);
    assert.equal(await page.locator('#listNoMatch').innerText(), '没有找到匹配的音效条目。');
    assert.match(await page.textContent('#listCount'), /^0 \/ \d+ 条$/);
    await h.screenshots(page, 'library-no-match');
    await page.fill('#search', '');
    assert.ok((await names()).length >= 3);
    assert.equal(await page.locator('#listNoMatch').isVisible(), false);

    // /item/ takes the letters and digits up to the first other character.
    await page.evaluate((id) => { location.hash = '#/item/' + id + '-whatever'; }, made[0].id);
    await h.textWhen(page.locator('#detName'), (t) => t === '阿尔法');
    assert.equal(await page.locator('.tab.active').textContent(), '音效库');
    assert.deepEqual(v.problems, []);
    await v.close();
  });
});
