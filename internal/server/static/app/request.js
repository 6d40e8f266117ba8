// The one way the page calls the server's JSON interface.

// How the server's answer to a refused library save begins (409; the words
// of writeSaveError in internal/server/answers.cpp).
const SAVE_REFUSED = '写库失败: ';

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data;
  if (text !== '') {
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = { error: text };
    }
  }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' && data.error !== '' ? data.error : 'HTTP ' + res.status;
    const err = new Error(msg);
    err.status = res.status;
    // A save the server refused: the change is not in the library file.
    err.notSaved = res.status === 409 && msg.startsWith(SAVE_REFUSED);
    throw err;
  }
  return data;
}

// Tells of a change request that failed: on its status line, if it has
// one, and in a banner after bannerPrefix, if given. A change the server
// refused to save is told as not saved, in a banner that stays: the server
// saves nothing more until it is restarted and has read the library again.
function changeFailed(err, statusNode, bannerPrefix) {
  if (err.notSaved) {
    const why = err.message.slice(SAVE_REFUSED.length);
    if (statusNode) status(statusNode, '未保存：' + why, 'err');
    banner('修改没有保存：' + why, true, true);
    return;
  }
  if (statusNode) status(statusNode, '失败：' + err.message, 'err');
  if (bannerPrefix) banner(bannerPrefix + err.message, true);
}

// Runs one request with its button disabled, so a second click cannot send it twice.
async function withButton(button, fn) {
  if (button) button.disabled = true;
  try {
    return { ok: true, data: await fn() };
  } catch (err) {
    return { ok: false, err };
  } finally {
    if (button) button.disabled = false;
  }
}
