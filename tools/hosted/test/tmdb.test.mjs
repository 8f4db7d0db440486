import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { start } from './helpers.mjs';

let hosted;
before(async () => { hosted = await start(); });
after(async () => { await hosted?.stop(); });

const KEY = '0123456789abcdef0123456789abcdef';
const origin = () => hosted.tmdbUrl.replace(/\/3$/, '');
const direct = (path) => fetch(`${hosted.tmdbUrl}${path}${path.includes('?') ? '&' : '?'}api_key=${KEY}`);
const seam = (path, body) => fetch(`${origin()}/__test/${path}`, {
  method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body),
});

test('records the direct requests, answers queued statuses, then stalls an answer', async () => {
  await fetch(`${origin()}/__test/requests`, { method: 'DELETE' });
  assert.equal((await direct('/search/movie?query=orbit&language=en-US')).status, 200);
  assert.equal((await fetch(`${hosted.tmdbUrl}/movie/910001`, { headers: { Authorization: 'Bearer a.b.c' } })).status, 200);
  const seen = await (await seam('requests')).json();
  assert.deepEqual(seen.map((r) => [r.path, r.query.api_key ?? null, r.authorization]), [
    ['/search/movie', KEY, null],
    ['/movie/910001', null, 'Bearer a.b.c'],
  ]);

  assert.equal((await seam('answers', { status: 429, retryAfter: 2, times: 2 })).status, 204);
  for (let i = 0; i < 2; i++) {
    const r = await direct('/movie/910001');
    assert.deepEqual([r.status, r.headers.get('retry-after')], [429, '2']);
  }
  assert.equal((await direct('/movie/910001')).status, 200);
  assert.equal((await seam('answers', { status: 42 })).status, 400);

  await seam('stalls', { times: 1, ms: 400 });
  const began = Date.now();
  assert.equal((await direct('/movie/910001')).status, 200);
  assert.ok(Date.now() - began >= 350);
});

test('a bad key is still refused before a queued answer is spent', async () => {
  await seam('answers', { status: 503 });
  assert.equal((await fetch(`${hosted.tmdbUrl}/movie/910001?api_key=short`)).status, 401);
  assert.equal((await direct('/movie/910001')).status, 503);
});
