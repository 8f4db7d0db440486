import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { start, client, confirmedUser, seam } from './helpers.mjs';

let hosted;
before(async () => { hosted = await start(); });
after(async () => { await hosted?.stop(); });

// A relay call as the page makes it.
const relay = (path, token) => fetch(`${hosted.url}/functions/v1/tmdb-proxy${path}`, {
  headers: { Authorization: `Bearer ${token}`, apikey: hosted.anonKey, 'Content-Type': 'application/json' },
});

describe('delete-account', () => {
  test('deletes the caller with all their rows; the account then reads as gone', async () => {
    const gone = await confirmedUser(hosted, 'leaving');
    const stays = await confirmedUser(hosted, 'staying');
    for (const who of [gone, stays]) {
      const { error } = await who.sb.from('user_profiles').insert({ user_id: who.user.id, display_name: 'Profile 1' });
      assert.equal(error, null);
    }
    const { data, error } = await gone.sb.functions.invoke('delete-account', { method: 'POST' });
    assert.equal(error, null);
    assert.deepEqual(data, { deleted: true });

    const check = await client(hosted).auth.getUser(gone.session.access_token);
    assert.equal(check.error?.code, 'user_not_found');
    assert.equal((await client(hosted).auth.signInWithPassword({ email: gone.email, password: gone.password })).error?.code,
      'invalid_credentials');
    assert.equal((await stays.sb.from('user_profiles').select('id')).data.length, 1);
  });

  test('is refused without a user token', async () => {
    const { error } = await client(hosted).functions.invoke('delete-account', { method: 'POST' });
    assert.equal(error?.name, 'FunctionsHttpError');
    assert.equal(error.context.status, 401);
  });
});

describe('tmdb-proxy', () => {
  let token;
  before(async () => { token = (await confirmedUser(hosted, 'viewer')).session.access_token; });

  test('relays the metadata paths with the language', async () => {
    const fr = await (await relay('/search/movie?query=cartographe&language=fr-FR', token)).json();
    assert.deepEqual(fr.results.map((r) => [r.id, r.title]), [[910001, 'Le Cartographe du sel']]);
    const byYear = await (await relay('/search/movie?query=paper%20harbour&year=1994&language=en-US', token)).json();
    assert.deepEqual(byYear.results.map((r) => r.id), [910006]);

    const details = await (await relay(
      '/movie/910001?append_to_response=credits,videos,recommendations,images&include_image_language=fr,en,null&language=en-US', token)).json();
    assert.equal(details.runtime, 112);
    assert.deepEqual(details.genres.map((g) => g.name), ['Drama', 'Mystery']);
    assert.deepEqual(details.credits.cast.map((c) => c.name), ['Mara Ellison', 'Tobias Renn', 'Ines Varga']);
    assert.equal(details.videos.results[0].key, 'stand-in-trailer-1');
    assert.deepEqual(details.recommendations.results.map((r) => r.id), [910002, 910004]);
    assert.equal(details.images.logos.length, 2);

    const show = await (await relay('/tv/920001?append_to_response=credits,videos,images&language=fr-FR', token)).json();
    assert.deepEqual([show.name, show.number_of_seasons, show.status], ['Station Méridien', 2, 'Returning Series']);
    assert.equal(show.recommendations, undefined);
    const season = await (await relay('/tv/920001/season/1?language=fr-FR', token)).json();
    assert.deepEqual(season.episodes.map((e) => e.name), ['Démarrage à froid', 'Pressure Line', 'Handover']);

    const lists = {
      '/trending/all/week': (r) => r.results.every((x) => x.media_type === 'movie' || x.media_type === 'tv'),
      '/movie/now_playing': (r) => r.results.length === 2,
      '/tv/on_the_air': (r) => r.results.map((x) => x.id).join() === '920001',
      '/movie/top_rated': (r) => r.results[0].id === 910003,
      '/movie/popular': (r) => r.results[0].id === 910003,
      '/discover/movie?with_genres=35&sort_by=popularity.desc': (r) => r.results.map((x) => x.id).join() === '910002,910004',
      '/movie/910004/recommendations': (r) => r.results.map((x) => x.id).join() === '910002',
    };
    for (const [path, ok] of Object.entries(lists)) {
      const r = await relay(`${path}${path.includes('?') ? '&' : '?'}language=en-US`, token);
      assert.equal(r.status, 200, path);
      assert.ok(ok(await r.json()), path);
    }
    assert.equal((await relay('/movie/1?language=en-US', token)).status, 404);
  });

  test('answers a batch of searches, one entry per title', async () => {
    const q = new URLSearchParams([['t', 'movie::nine lanterns'], ['t', 'tv:2015:foundry'], ['t', 'movie:1990:orbit'], ['language', 'en-US']]);
    const body = await (await relay(`/search/batch?${q}`, token)).json();
    assert.deepEqual(body.results.map((r) => [r.kind, r.query, r.status, r.results.map((x) => x.id)]), [
      ['movie', 'nine lanterns', 'ok', [910002]],
      ['tv', 'foundry', 'ok', [920002]],
      ['movie', 'orbit', 'ok', []],
    ]);
    const tooMany = new URLSearchParams(Array.from({ length: 21 }, (_, i) => ['t', `movie::t${i}`]));
    assert.equal((await relay(`/search/batch?${tooMany}`, token)).status, 400);
    assert.equal((await relay('/search/batch?t=film::x', token)).status, 400);
  });

  test('works with an anonymous session, refuses the bare key and bad paths', async () => {
    const guest = (await client(hosted).auth.signInAnonymously()).data.session.access_token;
    assert.equal((await relay('/movie/popular?language=en-US', guest)).status, 200);
    assert.equal((await relay('/movie/popular?language=en-US', hosted.anonKey)).status, 401);
    assert.equal((await relay('/movie/popular?language=en-US', 'x.y.z')).status, 401);
    assert.equal((await relay('/movie/x%2F..%2Fetc?language=en-US', token)).status, 400);
    assert.equal((await relay('/Movie/Popular', token)).status, 400);
  });

  test('queued refusals answer the next relay calls', async () => {
    const retryAt = new Date(Date.now() + 3600e3).toISOString();
    await seam(hosted, 'tmdb-proxy-refusals', { status: 429, body: { retry_at: retryAt, reason: 'day' }, retryAfter: 120 });
    await seam(hosted, 'tmdb-proxy-refusals', { status: 503 });
    const first = await relay('/movie/popular?language=en-US', token);
    assert.equal(first.status, 429);
    assert.equal(first.headers.get('retry-after'), '120');
    assert.deepEqual(await first.json(), { retry_at: retryAt, reason: 'day' });
    assert.equal((await relay('/movie/popular?language=en-US', token)).status, 503);
    assert.equal((await relay('/movie/popular?language=en-US', token)).status, 200);
  });
});

describe('metadata stand-in, direct', () => {
  test('needs a personal key of the expected form', async () => {
    const base = `${hosted.tmdbUrl}/movie/910003?language=en-US`;
    assert.equal((await fetch(base)).status, 401);
    assert.equal((await fetch(`${base}&api_key=short`)).status, 401);
    assert.equal((await fetch(`${base}&api_key=${'ab'.repeat(16)}`)).status, 200);
    const token = 'eyJhbGciOiJIUzI1NiJ9.eyJhdWQiOiJ4In0.c2lnbmF0dXJl';
    const r = await fetch(base, { headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' } });
    assert.equal((await r.json()).title, 'Orbit of Small Hours');
    const image = await fetch(`${hosted.tmdbUrl.replace(/\/3$/, '')}/t/p/w500/orbit-small-hours-poster.jpg`);
    assert.equal(image.headers.get('content-type'), 'image/png');
  });
});

describe('browser access', () => {
  test('a preflight allows the headers the page sends and answers expose Date', async () => {
    const pre = await fetch(`${hosted.url}/rest/v1/user_profiles`, {
      method: 'OPTIONS',
      headers: { Origin: 'http://127.0.0.1:5173', 'Access-Control-Request-Method': 'PATCH',
        'Access-Control-Request-Headers': 'authorization,apikey,content-type,prefer,x-client-info,x-supabase-api-version,x-custom' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), '*');
    for (const h of ['authorization', 'apikey', 'prefer', 'x-supabase-api-version', 'x-client-info', 'x-custom']) {
      assert.ok(pre.headers.get('access-control-allow-headers').includes(h), h);
    }
    const r = await fetch(`${hosted.url}/auth/v1/user`, { headers: { apikey: hosted.anonKey } });
    // Cross-origin, the library reads the error code only if it sees the API version.
    assert.match(r.headers.get('access-control-expose-headers'), /Date/);
    assert.match(r.headers.get('access-control-expose-headers'), /X-Supabase-Api-Version/);
    assert.ok(r.headers.get('date'));
  });
});
