// Shared set-up of the browser tests: a real `serve` on a free port with its
// own settings file and library in a temporary directory, one headless
// Chromium per test file, and the checks every page must pass (no script
// error, no refused resource, no request to anything but the server).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const inCI = process.env.CI === 'true';
const CHROMIUM = process.env.CW_CHROMIUM || '/usr/bin/chromium';

let playwright = null;
try {
  playwright = await import('playwright-core');
} catch (e) {
  playwright = null;
}

function missing() {
  if (!playwright) return 'playwright-core is not installed (scripts/setup.sh runs npm ci in internal/server/page_test)';
  if (!fs.existsSync(CHROMIUM)) return CHROMIUM + ' is not installed (apt-get install chromium)';
  const exe = process.env.CW_EXE;
  if (!exe || !fs.existsSync(exe)) return 'CW_EXE does not name the built cobblewisp executable';
  return '';
}

// Words of a command or option this version does not have yet.
export const NOT_BUILT = '在这个版本中还没有实现';

// The reason to skip a group of tests, or false. Under CI a missing
// prerequisite is a failure, not a skip.
export function skipUnless(extra = '') {
  const why = missing() || extra;
  if (why) {
    if (inCI) throw new Error('browser tests cannot run: ' + why);
    console.log('# skipped: ' + why);
    return why;
  }
  return false;
}

// The private sound server of scripts/services/ (PulseAudio or PipeWire), when running.
export function pulseMissing() {
  return process.env.PULSE_SERVER && process.env.CW_TEST_SINK ? '' : 'no private sound server (run through scripts/test.sh)';
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const artifactsDir = process.env.CW_PAGE_ARTIFACTS || path.join(os.tmpdir(), 'cw-page-artifacts');

// Starts `serve` with a fresh settings file and a library path inside a new
// temporary directory. `config` holds the settings sections, or makes them
// from that directory; `libraryFrom` names a library file to start with a
// copy of (what serve loads at start-up, such as the index of the recall
// guess, then has items).
export async function startServe({ config = { recall: { enabled: false } }, env = {}, args = [], libraryFrom = '' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-page-'));
  const configPath = path.join(dir, 'config.json');
  const library = path.join(dir, 'data', 'library.cwz');
  if (libraryFrom) {
    fs.mkdirSync(path.dirname(library), { recursive: true });
    fs.copyFileSync(libraryFrom, library);
  }
  fs.writeFileSync(configPath, JSON.stringify(typeof config === 'function' ? config(dir) : config));
  let lastErr = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn(process.env.CW_EXE,
      ['serve', '--port', String(port), '--strict-port', '--config', configPath, '--library', library, ...args],
      { cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    proc.stdout.on('data', (b) => { output += b; });
    proc.stderr.on('data', (b) => { output += b; });
    let exited = false;
    let status = null;
    proc.on('exit', (code, signal) => {
      exited = true;
      status = signal || code;
    });
    const url = 'http://127.0.0.1:' + port + '/';
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline && !exited) {
      try {
        const r = await fetch(url + 'api/library', { signal: AbortSignal.timeout(1000) });
        if (r.ok) {
          return {
            url, port, dir, configPath, library, proc,
            output: () => output,
            api: (p, init) => apiCall(url, p, init),
            // Ends serve as Ctrl+C does; a serve that had already ended, did
            // not end, or ended with a failure (a sanitizer's report, say)
            // fails the tests that used it.
            async stop() {
              let fault = exited ? 'serve had ended by itself (' + status + ')' : '';
              if (!exited) {
                proc.kill('SIGINT');
                const t0 = Date.now();
                while (!exited && Date.now() - t0 < 20000) await sleep(50);
                if (!exited) {
                  proc.kill('SIGKILL');
                  fault = 'serve did not end within 20 s of SIGINT';
                } else if (status !== 0) {
                  fault = 'serve ended with ' + status;
                }
              }
              fs.rmSync(dir, { recursive: true, force: true });
              if (fault) throw new Error(fault + ':\n' + output.slice(-4000));
            },
          };
        }
      } catch (e) {
        // not listening yet
      }
      await sleep(100);
    }
    if (!exited) proc.kill('SIGKILL');
    lastErr = new Error('serve did not come up on port ' + port + ':\n' + output);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw lastErr;
}

// A JSON call to the server from the test itself (not through the page).
async function apiCall(base, p, init = {}) {
  const r = await fetch(base + p.replace(/^\//, ''), init);
  const text = await r.text();
  let body = text;
  try {
    body = text === '' ? null : JSON.parse(text);
  } catch (e) {
    // left as text
  }
  return { status: r.status, body, headers: r.headers };
}

// Creates an item through the API: a multipart form like the page's.
export async function createItem(server, { name, wav, tags = '', icon = null, hints = [], threshold } = {}) {
  const fd = new FormData();
  fd.append('audio', new Blob([wav], { type: 'audio/wav' }), 'effect.wav');
  fd.append('name', name);
  fd.append('tags', tags);
  fd.append('displayHints', JSON.stringify(hints));
  if (icon) fd.append('icon', new Blob([icon], { type: 'image/png' }), 'icon.png');
  if (threshold !== undefined) fd.append('threshold', String(threshold));
  const r = await server.api('/api/items', { method: 'POST', body: fd });
  if (r.status !== 201) throw new Error('creating ' + name + ': ' + r.status + ' ' + JSON.stringify(r.body));
  return r.body;
}

// The one browser of a test file, started on first use; closeBrowser ends it.
let shared = null;
export function browser() {
  shared ??= launch();
  return shared;
}
export async function closeBrowser() {
  const b = shared;
  shared = null;
  if (b) await (await b).close();
}

async function launch() {
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--lang=zh-CN', '--autoplay-policy=no-user-gesture-required',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // launch() gives every browser a fresh temporary profile directory.
  return playwright.chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// A page on the server with the watchers every test relies on. `problems`
// collects script errors, console errors other than failed loads (so a
// refused inline script or style shows), dialogs nobody expected, and any
// request to another origin.
export async function openPage(server, hash = '') {
  const context = await (await browser()).newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  // Every text the banner shows, in order: a later message replaces an
  // earlier one within milliseconds, faster than any poll could see it.
  await context.addInitScript(() => {
    window.cwBanners = [];
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.id !== 'banner') continue;
        for (const n of r.addedNodes) window.cwBanners.push(n.textContent);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  const dialogs = [];
  const origin = server.url.replace(/\/$/, '');
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push('console error: ' + m.text());
  });
  page.on('request', (r) => {
    const u = r.url();
    requests.push({ method: r.method(), url: u, headers: r.headers(), postData: r.postDataBuffer() });
    if (!(u.startsWith(origin + '/') || u.startsWith('data:') || u.startsWith('blob:'))) problems.push('request off the server: ' + u);
  });
  // Dialogs answer with what the test queued (`expectDialog`), else they count as a problem.
  page.on('dialog', async (d) => {
    const want = dialogs.shift();
    if (!want) {
      problems.push('unexpected dialog: ' + d.type() + ' ' + d.message());
      await d.dismiss();
      return;
    }
    want.seen(d.message());
    if (want.accept) await d.accept();
    else await d.dismiss();
  });
  await page.goto(server.url + hash);
  return {
    page,
    context,
    problems,
    requests,
    // The next dialog is answered with accept; resolves with its message.
    expectDialog(accept = true) {
      return new Promise((resolve) => dialogs.push({ accept, seen: resolve }));
    },
    // Waits until the banner has shown a text that satisfies a test; returns it.
    async bannerWhen(test, timeout = 30000) {
      const t0 = Date.now();
      let seen = [];
      while (Date.now() - t0 < timeout) {
        seen = await page.evaluate(() => window.cwBanners);
        const hit = seen.find(test);
        if (hit !== undefined) return hit;
        await sleep(50);
      }
      throw new Error('the banner never showed the text; it showed: ' + JSON.stringify(seen));
    },
    apiRequests(method, pathRe) {
      return requests.filter((r) => r.method === method && pathRe.test(new URL(r.url).pathname));
    },
    async close() {
      await context.close();
    },
  };
}

// Full-page screenshots at 1280x800 and 800x600, kept as test artifacts.
// Fails when, at either size, something is wider than the page or a box
// cuts or spills its text.
export async function screenshots(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const saved = page.viewportSize();
  const faults = [];
  // From the top, so that the sticky header is drawn where a user meets it.
  await page.evaluate(() => window.scrollTo(0, 0));
  for (const [w, h] of [[1280, 800], [800, 600]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(artifactsDir, `${name}-${w}x${h}.png`), fullPage: true });
    for (const f of await layoutFaults(page)) faults.push(`${w}x${h}: ${f}`);
  }
  await page.setViewportSize(saved);
  if (faults.length) throw new Error('layout faults in ' + name + ':\n' + faults.join('\n'));
}

// Elements wider than the page, or whose text is cut by their own box, at
// the current viewport: what a user would see as overflowing or clipped.
export async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const docW = document.documentElement.clientWidth;
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('[hidden]') || el.offsetParent === null) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const tag = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : '');
      if (r.right > docW + 1) faults.push(tag + ' reaches ' + Math.round(r.right) + ' of ' + docW);
      const cs = getComputedStyle(el);
      if (!['BUTTON', 'SPAN', 'DIV', 'LABEL', 'A', 'P', 'H2', 'H3', 'TD', 'TH'].includes(el.tagName)) continue;
      if (cs.display === 'inline' || el.clientWidth === 0 || el.scrollWidth <= el.clientWidth + 1) continue;
      if (cs.overflowX === 'visible') faults.push(tag + ' spills its content (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
      else if (cs.textOverflow !== 'ellipsis' && !['auto', 'scroll'].includes(cs.overflowX)) {
        faults.push(tag + ' cuts its content (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
      }
    }
    return faults;
  });
}

// Waits until a locator's text satisfies a test; returns the text.
export async function textWhen(locator, test, timeout = 30000) {
  const t0 = Date.now();
  let last = '';
  while (Date.now() - t0 < timeout) {
    last = (await locator.textContent()) ?? '';
    if (test(last)) return last;
    await sleep(50);
  }
  throw new Error('text never matched; last: ' + JSON.stringify(last));
}

// Waits until an input's value satisfies a test; returns the value.
export async function valueWhen(locator, test, timeout = 30000) {
  const t0 = Date.now();
  let last = '';
  while (Date.now() - t0 < timeout) {
    last = await locator.inputValue();
    if (test(last)) return last;
    await sleep(50);
  }
  throw new Error('value never matched; last: ' + JSON.stringify(last));
}

// Waits until an async condition holds; `what` names it in the failure.
export async function until(cond, what, timeout = 30000) {
  const t0 = Date.now();
  while (Date.now() - t0 < timeout) {
    if (await cond()) return;
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what);
}
