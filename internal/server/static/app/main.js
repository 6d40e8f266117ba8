// The page's shell: the routing between the views by the address after "#",
// the header's buttons, and the start once the document has loaded.

let shellUi = null;

function parseRoute() {
  let h = location.hash || '';
  if (h.startsWith('#')) h = h.slice(1);
  if (h === '/new') return { view: 'new' };
  if (h.startsWith('/item/')) {
    const m = /^[A-Za-z0-9]+/.exec(h.slice('/item/'.length));
    if (m) return { view: 'detail', id: m[0] };
    return { view: 'list' };
  }
  if (h === '/live') return { view: 'live' };
  if (h === '/candidates') return { view: 'candidates' };
  if (h.startsWith('/candidates/')) {
    let id = h.slice('/candidates/'.length);
    try {
      id = decodeURIComponent(id);
    } catch (e) {
      // keep the raw text
    }
    return { view: 'candidates', focus: id };
  }
  if (h === '/settings') return { view: 'settings' };
  return { view: 'list' };
}

const TAB_OF = { list: 'library', new: 'library', detail: 'library', live: 'live', candidates: 'candidates', settings: 'settings' };

function route() {
  const r = parseRoute();
  for (const v of shellUi.views) v.hidden = v.dataset.view !== r.view;
  for (const t of shellUi.tabs) t.classList.toggle('active', t.dataset.tab === TAB_OF[r.view]);
  window.scrollTo(0, 0);
  if (r.view === 'list' || r.view === 'new' || r.view === 'detail' || r.view === 'settings') closeStream();
  switch (r.view) {
    case 'detail':
      openDetail(r.id);
      break;
    case 'live':
      enterLive();
      break;
    case 'candidates':
      enterInbox(r.focus || null).catch(() => {});
      break;
    case 'settings':
      enterSettings();
      break;
    default:
      renderList();
  }
}

async function reloadAll() {
  const btn = shellUi.btnReload;
  btn.disabled = true;
  try {
    await loadLibrary();
    const v = parseRoute().view;
    if (v === 'live') await enterLive();
    else if (v === 'candidates') await enterInbox(null);
    else if (v === 'settings') await enterSettings();
  } catch (e) {
    banner('刷新失败：' + e.message, true);
  } finally {
    btn.disabled = false;
  }
}

function bindMain() {
  shellUi = byId('btnNew', 'btnReload');
  shellUi.views = document.querySelectorAll('.view');
  shellUi.tabs = document.querySelectorAll('.tab');
  shellUi.btnNew.addEventListener('click', () => {
    clearNewForm();
    if (location.hash === '#/new') route();
    else location.hash = '#/new';
  });
  shellUi.btnReload.addEventListener('click', reloadAll);

  // A file dropped beside a drop zone must not make the browser leave the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('hashchange', route);
  window.addEventListener('pagehide', closeStream);
}

async function start() {
  bindShell();
  bindLibrary();
  bindLive();
  bindInbox();
  bindSettings();
  bindMain();
  try {
    await loadLibrary();
  } catch (e) {
    banner('加载库失败：' + e.message, true);
  }
  route();
  loadBadge();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
