// Local stand-in of the movie metadata API (version 3 paths under /3) over
// the small fixture catalogue in ../fixtures, plus tiny placeholder images
// under /t/p/<size>/<file> so that nothing reaches the internet.
// Test seams on the same port, under /__test/ (no key needed):
//   GET/DELETE /__test/requests: the /3 requests received {at, path, query,
//     authorization}, in order (DELETE forgets them);
//   POST /__test/answers {"status": 429, "retryAfter": 2, "times": 1}: the
//     next /3 requests answer that status instead;
//   POST /__test/stalls {"times": 1, "ms": 30000}: the next /3 requests get
//     their answer only after ms milliseconds (a stalled connection).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { send } from './http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const load = (name) => JSON.parse(fs.readFileSync(path.join(here, '..', 'fixtures', name), 'utf8'));

// A 1x1 grey PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgYAAAAAMAASsJTYQAAAAASUVORK5CYII=', 'base64');

const NOT_FOUND = { success: false, status_code: 34, status_message: 'The resource you requested could not be found.' };
const BAD_KEY = { success: false, status_code: 7, status_message: 'Invalid API key: You must be granted a valid key.' };

const fold = (s) => String(s ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();

export function loadCatalog() {
  return { genres: load('genres.json'), movies: load('movies.json'), tv: load('tv.json') };
}

export function createTmdb(catalog = loadCatalog()) {
  const { genres, movies, tv } = catalog;

  const lang = (sp) => (sp.get('language') ?? 'en-US');
  const tr = (item, sp) => item.translations?.[lang(sp)] ?? {};
  const genreName = (id, sp) => {
    const g = genres.find((x) => x.id === id);
    if (!g) return String(id);
    return lang(sp).startsWith('fr') ? g.fr : g.en;
  };

  function movieResult(m, sp) {
    const t = tr(m, sp);
    return {
      id: m.id,
      adult: m.adult,
      title: t.title ?? m.title,
      original_title: m.original_title,
      original_language: m.original_language,
      release_date: m.release_date,
      poster_path: m.poster_path,
      backdrop_path: m.backdrop_path,
      overview: t.overview ?? m.overview,
      vote_average: m.vote_average,
      popularity: m.popularity,
      genre_ids: m.genre_ids,
    };
  }

  function tvResult(s, sp) {
    const t = tr(s, sp);
    return {
      id: s.id,
      adult: s.adult,
      name: t.name ?? s.name,
      original_name: s.original_name,
      original_language: s.original_language,
      first_air_date: s.first_air_date,
      poster_path: s.poster_path,
      backdrop_path: s.backdrop_path,
      overview: t.overview ?? s.overview,
      vote_average: s.vote_average,
      popularity: s.popularity,
      genre_ids: s.genre_ids,
    };
  }

  const page = (results) => ({ page: 1, results, total_pages: 1, total_results: results.length });

  function matches(item, names, query, year, dateField) {
    const fq = fold(query);
    if (!fq) return false;
    if (!names.some((n) => fold(n).includes(fq))) return false;
    return !year || String(item[dateField] ?? '').startsWith(`${year}-`);
  }

  function search(kind, query, year, sp) {
    if (kind === 'movie') {
      return movies
        .filter((m) => matches(m, [m.title, m.original_title, ...Object.values(m.translations ?? {}).map((t) => t.title)],
          query, year, 'release_date'))
        .sort((a, b) => b.popularity - a.popularity)
        .map((m) => movieResult(m, sp));
    }
    return tv
      .filter((s) => matches(s, [s.name, s.original_name, ...Object.values(s.translations ?? {}).map((t) => t.name)],
        query, year, 'first_air_date'))
      .sort((a, b) => b.popularity - a.popularity)
      .map((s) => tvResult(s, sp));
  }

  function appended(item, sp, kind) {
    const wanted = new Set((sp.get('append_to_response') ?? '').split(',').map((s) => s.trim()).filter(Boolean));
    const out = {};
    if (wanted.has('credits')) {
      out.credits = {
        cast: item.cast.map((name, i) => ({ id: item.id * 100 + i, name, character: '', order: i, profile_path: null })),
        crew: [],
      };
    }
    if (wanted.has('videos')) out.videos = { results: item.videos.map((v, i) => ({ id: `${item.id}-v${i}`, iso_639_1: 'en', ...v })) };
    if (wanted.has('recommendations') && kind === 'movie') {
      out.recommendations = page(item.recommendations
        .map((id) => movies.find((m) => m.id === id)).filter(Boolean).map((m) => movieResult(m, sp)));
    }
    if (wanted.has('images')) {
      const allowed = (sp.get('include_image_language') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
      const keep = (img) => !allowed.length || allowed.includes(img.iso_639_1 === null ? 'null' : img.iso_639_1);
      out.images = {
        backdrops: item.images.backdrops.filter(keep),
        logos: item.images.logos.filter(keep),
        posters: [],
      };
    }
    return out;
  }

  function movieDetails(m, sp) {
    const t = tr(m, sp);
    return {
      ...movieResult(m, sp),
      genre_ids: undefined,
      genres: m.genre_ids.map((id) => ({ id, name: genreName(id, sp) })),
      runtime: m.runtime,
      status: 'Released',
      vote_count: 100,
      tagline: t.tagline ?? '',
      ...appended(m, sp, 'movie'),
    };
  }

  function tvDetails(s, sp) {
    return {
      ...tvResult(s, sp),
      genre_ids: undefined,
      genres: s.genre_ids.map((id) => ({ id, name: genreName(id, sp) })),
      number_of_seasons: s.seasons.length,
      number_of_episodes: s.seasons.reduce((n, x) => n + x.episodes.length, 0),
      status: s.status,
      seasons: s.seasons.map((x) => ({
        season_number: x.season_number,
        name: tr(x, sp).name ?? x.name,
        episode_count: x.episodes.length,
      })),
      ...appended(s, sp, 'tv'),
    };
  }

  function season(s, n, sp) {
    const x = s.seasons.find((y) => y.season_number === n);
    if (!x) return null;
    const t = tr(x, sp);
    return {
      id: s.id * 100 + n,
      season_number: n,
      name: t.name ?? x.name,
      episodes: x.episodes.map((e) => {
        const te = t.episodes?.[String(e.episode_number)] ?? {};
        return {
          episode_number: e.episode_number,
          season_number: n,
          name: te.name ?? e.name,
          overview: te.overview ?? e.overview,
          still_path: e.still_path,
        };
      }),
    };
  }

  const trending = (sp) => [
    ...movies.map((m) => ({ ...movieResult(m, sp), media_type: 'movie' })),
    ...tv.map((s) => ({ ...tvResult(s, sp), media_type: 'tv' })),
  ].sort((a, b) => b.popularity - a.popularity);

  // The answer to one metadata path, or null when there is none.
  function answer(p, sp) {
    let m;
    if (p === '/search/movie' || p === '/search/tv') {
      const kind = p === '/search/movie' ? 'movie' : 'tv';
      const year = kind === 'movie' ? sp.get('year') : sp.get('first_air_date_year');
      return page(search(kind, sp.get('query') ?? '', year, sp));
    }
    if (p === '/trending/all/week' || p === '/trending/all/day') return page(trending(sp));
    if (p === '/movie/now_playing') return page(movies.filter((x) => x.now_playing).map((x) => movieResult(x, sp)));
    if (p === '/tv/on_the_air') return page(tv.filter((x) => x.on_the_air).map((x) => tvResult(x, sp)));
    if (p === '/movie/popular') return page([...movies].sort((a, b) => b.popularity - a.popularity).map((x) => movieResult(x, sp)));
    if (p === '/movie/top_rated') return page([...movies].sort((a, b) => b.vote_average - a.vote_average).map((x) => movieResult(x, sp)));
    if (p === '/tv/top_rated') return page([...tv].sort((a, b) => b.vote_average - a.vote_average).map((x) => tvResult(x, sp)));
    if (p === '/discover/movie' || p === '/discover/tv') {
      const wanted = (sp.get('with_genres') ?? '').split(/[,|]/).filter(Boolean).map(Number);
      const list = p === '/discover/movie' ? movies : tv;
      const picked = list.filter((x) => wanted.every((g) => x.genre_ids.includes(g)))
        .sort((a, b) => b.popularity - a.popularity);
      return page(picked.map((x) => (p === '/discover/movie' ? movieResult(x, sp) : tvResult(x, sp))));
    }
    if ((m = /^\/movie\/(\d+)\/recommendations$/.exec(p))) {
      const movie = movies.find((x) => x.id === Number(m[1]));
      if (!movie) return null;
      return page(movie.recommendations.map((id) => movies.find((x) => x.id === id)).filter(Boolean)
        .map((x) => movieResult(x, sp)));
    }
    if ((m = /^\/movie\/(\d+)$/.exec(p))) {
      const movie = movies.find((x) => x.id === Number(m[1]));
      return movie ? movieDetails(movie, sp) : null;
    }
    if ((m = /^\/tv\/(\d+)$/.exec(p))) {
      const show = tv.find((x) => x.id === Number(m[1]));
      return show ? tvDetails(show, sp) : null;
    }
    if ((m = /^\/tv\/(\d+)\/season\/(\d+)$/.exec(p))) {
      const show = tv.find((x) => x.id === Number(m[1]));
      return show ? season(show, Number(m[2]), sp) : null;
    }
    return null;
  }

  // A direct request carries a personal key: an api_key of 32 hexadecimal
  // digits or a bearer read token in JSON Web Token form.
  function authorised(req, sp) {
    const key = sp.get('api_key');
    if (key !== null) return /^[0-9a-f]{32}$/i.test(key);
    const auth = req.headers.authorization ?? '';
    return /^Bearer [A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/.test(auth);
  }

  const requests = [];
  const answers = [];
  const stalls = [];

  function readJson(req) {
    return new Promise((resolve) => {
      let text = '';
      req.on('data', (c) => { text += c; });
      req.on('end', () => {
        try { resolve(JSON.parse(text || '{}')); } catch { resolve(null); }
      });
    });
  }

  async function seam(req, res, p) {
    if (p === '/__test/requests' && req.method === 'GET') return send(res, 200, requests);
    if (p === '/__test/requests' && req.method === 'DELETE') {
      requests.length = 0;
      return send(res, 204, null);
    }
    const b = await readJson(req);
    const times = Number.isInteger(b?.times) && b.times > 0 && b.times <= 1000 ? b.times : 1;
    if (p === '/__test/answers' && req.method === 'POST') {
      if (!b || !Number.isInteger(b.status) || b.status < 200 || b.status > 599) {
        return send(res, 400, { error: 'status: an HTTP status' });
      }
      const headers = b.retryAfter !== undefined ? { 'Retry-After': String(b.retryAfter) } : {};
      for (let i = 0; i < times; i++) answers.push({ status: b.status, headers, body: b.body ?? { success: false, status_code: 25 } });
      return send(res, 204, null);
    }
    if (p === '/__test/stalls' && req.method === 'POST') {
      const ms = Number.isInteger(b?.ms) && b.ms >= 0 && b.ms <= 600000 ? b.ms : 60000;
      for (let i = 0; i < times; i++) stalls.push(ms);
      return send(res, 204, null);
    }
    return send(res, 404, { error: `no test seam ${req.method} ${p}` });
  }

  // A stalled answer never keeps the process alive on its own.
  const later = (ms, fn) => setTimeout(fn, ms).unref();

  function handle(req, res) {
    // One request per connection: a client never reuses a socket the server
    // is closing (a reset under load would read as a failed request).
    res.shouldKeepAlive = false;
    const url = new URL(req.url, 'http://stand-in');
    if (req.method === 'OPTIONS') return send(res, 204, null);
    if (url.pathname.startsWith('/__test/')) return seam(req, res, url.pathname);
    if (url.pathname.startsWith('/3/')) {
      requests.push({
        at: Date.now(),
        path: url.pathname.slice(2),
        query: Object.fromEntries(url.searchParams),
        authorization: req.headers.authorization ?? null,
      });
      const stall = stalls.shift();
      if (stall !== undefined) return later(stall, () => respond(req, res, url));
    }
    return respond(req, res, url);
  }

  function respond(req, res, url) {
    if (req.method !== 'GET') return send(res, 405, { success: false, status_code: 3, status_message: 'Method not allowed' });
    if (/^\/t\/p\/[a-z0-9]+\/[A-Za-z0-9._-]+$/.test(url.pathname)) {
      return send(res, 200, PNG, { 'Content-Type': 'image/png' });
    }
    if (!url.pathname.startsWith('/3/')) return send(res, 404, NOT_FOUND);
    if (!authorised(req, url.searchParams)) return send(res, 401, BAD_KEY);
    const queued = answers.shift();
    if (queued) return send(res, queued.status, queued.body, queued.headers);
    const body = answer(url.pathname.slice(2), url.searchParams);
    if (body === null) return send(res, 404, NOT_FOUND);
    return send(res, 200, body);
  }

  return { handle, search, answer };
}
