// REST calls of the page. A 401 from any of them is an Unauthorized carrying the service's own text, so
// the caller can ask "/api/me" and show the matching screen.

export class Unauthorized extends Error {}

export async function call(path, { method = 'GET', body } = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const reply = await fetch(path, init);
  let data = null;
  try {
    data = await reply.json();
  } catch {
    data = null;
  }
  if (reply.status === 401) throw new Unauthorized((data && data.error) || 'login required');
  return { status: reply.status, data };
}

// Where this browser stands: {authed, local, loginRequired, needsPassword}.
export async function whoAmI() {
  return (await call('/api/me')).data || {};
}
