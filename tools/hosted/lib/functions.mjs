// The service's functions under /functions/v1: "delete-account" removes the
// calling user (their rows go with it), "tmdb-proxy" relays metadata
// requests to the local metadata stand-in with a key of the service's own.

import { send, bearer } from './http.mjs';

const PATH_RE = /^(\/[a-z0-9_]+)+$/;
const MAX_BATCH = 20;

export function createFunctions(ctx) {
  const { db, signer } = ctx;

  function userClaims(req) {
    try {
      const claims = signer.verify(bearer(req));
      return claims.role === 'authenticated' && typeof claims.sub === 'string' ? claims : null;
    } catch {
      return null;
    }
  }

  const invalidJwt = (res) => send(res, 401, { code: 401, message: 'Invalid JWT' });

  async function deleteAccount(req, res) {
    if (req.method !== 'POST') return send(res, 405, { error: 'method not allowed' });
    req.resume();
    const claims = userClaims(req);
    if (!claims) return invalidJwt(res);
    const { rowCount } = await db.query('delete from auth.users where id = $1', [claims.sub]);
    if (rowCount === 0) return send(res, 404, { error: 'user_not_found' });
    return send(res, 200, { deleted: true });
  }

  function batch(sp) {
    const items = sp.getAll('t');
    if (items.length < 1 || items.length > MAX_BATCH) return null;
    const parsed = [];
    for (const t of items) {
      const m = /^(movie|tv):(\d{4})?:(.+)$/s.exec(t);
      if (!m) return null;
      parsed.push({ kind: m[1], year: m[2] ?? null, query: m[3] });
    }
    return {
      results: parsed.map(({ kind, year, query }) => ({
        kind,
        query,
        year,
        status: 'ok',
        results: ctx.tmdb.search(kind, query, year, sp),
      })),
    };
  }

  async function tmdbProxy(req, res, rest, url) {
    // As the metadata stand-in: one request per connection, so no client reuses a socket being closed.
    res.shouldKeepAlive = false;
    if (req.method !== 'GET') return send(res, 405, { error: 'method not allowed' });
    if (!userClaims(req)) return invalidJwt(res);
    const refusal = ctx.proxyRefusals.shift();
    if (refusal) return send(res, refusal.status, refusal.body ?? { error: 'refused' }, refusal.headers ?? {});
    if (!PATH_RE.test(rest)) return send(res, 400, { error: 'invalid metadata path' });
    const sp = new URLSearchParams(url.searchParams);
    sp.delete('api_key');
    if (rest === '/search/batch') {
      const out = batch(sp);
      if (!out) return send(res, 400, { error: `between 1 and ${MAX_BATCH} titles "kind:year:query" expected` });
      return send(res, 200, out);
    }
    sp.set('api_key', ctx.tmdbKey);
    let answer;
    try {
      answer = await fetch(`${ctx.tmdbUrl}${rest}?${sp}`);
    } catch (err) {
      return send(res, 502, { error: `metadata service unreachable: ${err.message}` });
    }
    const text = await answer.text();
    return send(res, answer.status, text, { 'Content-Type': 'application/json; charset=utf-8' });
  }

  async function handle(req, res, url, name, rest) {
    try {
      if (name === 'delete-account' && rest === '') return await deleteAccount(req, res);
      if (name === 'tmdb-proxy') return await tmdbProxy(req, res, rest, url);
      return send(res, 404, { error: `function ${name} not found` });
    } catch (err) {
      ctx.log(`functions: ${err?.stack ?? err}`);
      return send(res, 500, { error: 'internal error' });
    }
  }

  return { handle };
}
