// Pages of other origins in a real browser against a real `serve`: an
// item's icon in an <img> and its sample in an <audio> of another origin's
// page load nothing, whether that page comes from another port of the same
// address or from another host name, while the management page itself
// shows the same icon.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import * as h from './harness.mjs';
import { wav, chirp, checkerPng } from './fixtures.mjs';

const skip = h.skipUnless();
after(() => h.closeBrowser());

// A page that embeds the item's icon and sample and records what became of them.
function embeddingPage(base, id) {
  const done = (what) => `window.seen = Object.assign(window.seen || {}, { ${what} })`;
  return `<!doctype html><html><body>
<img src="${base}api/items/${id}/icon.png"
  onload="${done("icon: 'loaded ' + this.naturalWidth")}" onerror="${done("icon: 'error'")}">
<audio preload="auto" src="${base}api/items/${id}/samples/1.wav"
  onloadedmetadata="${done("sample: 'loaded ' + this.duration")}" onerror="${done("sample: 'error'")}"></audio>
</body></html>`;
}

describe('pages of other origins', { skip, timeout: 240000 }, () => {
  let server;
  let item;
  let other;
  let otherPort;

  before(async () => {
    server = await h.startServe();
    item = await h.createItem(server, {
      name: '私有音效', wav: wav(chirp()), icon: checkerPng(64, [255, 160, 40, 255], [40, 120, 255, 255]),
    });
    other = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end(embeddingPage(server.url, item.id));
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    otherPort = other.address().port;
  });
  after(async () => {
    other?.close();
    await server?.stop();
  });

  it('load neither an item icon nor its sample', async () => {
    // Another port of the same address is the same site; another host name
    // is another site. The browser keeps both from the page (the answers
    // forbid it), and the server refuses them in the first place.
    const refusals = (what) => server.output().split('\n')
      .filter((l) => l.includes(`[http] GET /api/items/${item.id}/${what} -> 403 (`)).length;
    let seen = 0;
    for (const host of ['127.0.0.1', 'localhost']) {
      const context = await (await h.browser()).newContext();
      const page = await context.newPage();
      await page.goto(`http://${host}:${otherPort}/`);
      await page.waitForFunction(() => window.seen && window.seen.icon && window.seen.sample);
      assert.deepEqual(await page.evaluate(() => window.seen), { icon: 'error', sample: 'error' }, host);
      seen++;
      await h.until(() => refusals('icon.png') >= seen && refusals('samples/1.wav') >= seen, host + ': the refusals logged');
      await context.close();
    }
  });

  it('leave the management page showing the icon', async () => {
    const v = await h.openPage(server);
    const img = v.page.locator('.card img').first();
    await img.waitFor();
    await v.page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
    assert.deepEqual(v.problems, []);
    await v.close();
  });
});
