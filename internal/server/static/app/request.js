// The one way the page calls the server's JSON interface.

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
    throw err;
  }
  return data;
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
