// Local stand-in of the hosted account service and of the movie metadata
// API, for the page's tests and for trying the page by hand.
//
//   const hosted = await startHosted();
//   // hosted.url, hosted.anonKey, hosted.tmdbUrl ... await hosted.stop();

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import { startCluster } from './lib/cluster.mjs';
import { makeSigner } from './lib/jwt.mjs';
import { createAuth } from './lib/auth.mjs';
import { createRest, loadCatalog } from './lib/rest.mjs';
import { createFunctions } from './lib/functions.mjs';
import { createTmdb } from './lib/tmdb.mjs';
import { send, readJson, HttpError } from './lib/http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TEN_YEARS = 10 * 365 * 24 * 3600;

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

// Test seams, under /__test: the captured mails, answers queued for the next
// refresh-token grants and the next metadata relay calls, and the lifetimes
// (access tokens, the interval between two mails) changed while running.
async function handleTestSeam(ctx, req, res, url) {
  const p = url.pathname;
  const asObject = async () => {
    const b = await readJson(req, () => new HttpError(400, { error: 'body is not JSON' }));
    if (typeof b !== 'object' || b === null || Array.isArray(b)) throw new HttpError(400, { error: 'JSON object expected' });
    return b;
  };
  const times = (b) => {
    const n = b.times ?? 1;
    if (!Number.isInteger(n) || n < 1 || n > 1000) throw new HttpError(400, { error: 'times: integer from 1 to 1000' });
    return n;
  };
  const status = (b) => {
    if (!Number.isInteger(b.status) || b.status < 400 || b.status > 599) {
      throw new HttpError(400, { error: 'status: integer from 400 to 599' });
    }
    return b.status;
  };
  try {
    if (p === '/__test/mails' && req.method === 'GET') {
      const to = url.searchParams.get('to');
      return send(res, 200, ctx.mails.filter((m) => !to || m.to === to.toLowerCase()));
    }
    if (p === '/__test/mails' && req.method === 'DELETE') {
      ctx.mails.length = 0;
      return send(res, 204, null);
    }
    if (p === '/__test/refresh-failures' && req.method === 'GET') {
      return send(res, 200, { pending: ctx.refreshFailures.length, answered: ctx.refreshFailuresAnswered });
    }
    if (p === '/__test/refresh-failures' && req.method === 'POST') {
      const b = await asObject();
      const failure = { status: status(b), code: b.code, message: b.message };
      if (failure.code !== undefined && typeof failure.code !== 'string') throw new HttpError(400, { error: 'code: text' });
      for (let i = times(b); i > 0; i--) ctx.refreshFailures.push(failure);
      return send(res, 204, null);
    }
    if (p === '/__test/tmdb-proxy-refusals' && req.method === 'POST') {
      const b = await asObject();
      const refusal = { status: status(b), body: b.body, headers: {} };
      if (b.retryAfter !== undefined) refusal.headers['Retry-After'] = String(b.retryAfter);
      for (let i = times(b); i > 0; i--) ctx.proxyRefusals.push(refusal);
      return send(res, 204, null);
    }
    if (p === '/__test/settings' && req.method === 'POST') {
      const b = await asObject();
      for (const key of ['accessTokenSeconds', 'mailIntervalSeconds']) {
        if (b[key] === undefined) continue;
        if (!Number.isInteger(b[key]) || b[key] < (key === 'accessTokenSeconds' ? 1 : 0) || b[key] > 86400) {
          throw new HttpError(400, { error: `${key}: integer of seconds up to 86400` });
        }
        ctx[key] = b[key];
      }
      return send(res, 200, { accessTokenSeconds: ctx.accessTokenSeconds, mailIntervalSeconds: ctx.mailIntervalSeconds });
    }
    if (p === '/__test/seams' && req.method === 'DELETE') {
      ctx.refreshFailures.length = 0;
      ctx.proxyRefusals.length = 0;
      return send(res, 204, null);
    }
    return send(res, 404, { error: `no test seam ${req.method} ${p}` });
  } catch (err) {
    if (err instanceof HttpError) return send(res, err.status, err.body);
    throw err;
  }
}

/**
 * Starts PostgreSQL in a temporary folder, the service and the metadata
 * stand-in on 127.0.0.1 (random free ports unless given).
 * Options: port, tmdbPort, accessTokenSeconds (3600), mailIntervalSeconds
 * (60: the least time between two mails of one kind to one address),
 * log (a function for diagnostics; default: standard error).
 */
export async function startHosted(options = {}) {
  const log = options.log ?? ((line) => process.stderr.write(`[hosted] ${line}\n`));
  const cluster = await startCluster();
  let pool = null;
  const servers = [];
  try {
    const schema = fs.readFileSync(path.join(here, 'schema.sql'), 'utf8');
    const admin = new pg.Client(cluster.connection);
    await admin.connect();
    await admin.query(schema);
    await admin.end();

    pool = new pg.Pool({ ...cluster.connection, max: 20, options: '-c TimeZone=UTC' });
    pool.on('error', (err) => log(`database connection: ${err.message}`));

    const signer = makeSigner();
    const ctx = {
      db: pool,
      signer,
      log,
      mails: [],
      refreshFailures: [],
      refreshFailuresAnswered: 0,
      proxyRefusals: [],
      accessTokenSeconds: options.accessTokenSeconds ?? 3600,
      mailIntervalSeconds: options.mailIntervalSeconds ?? 60,
      tmdbKey: crypto.randomBytes(16).toString('hex'),
      tables: await loadCatalog(pool),
      url: () => baseUrl,
      tmdbUrl: null,
    };
    let baseUrl = '';

    const tmdb = createTmdb();
    ctx.tmdb = tmdb;
    const tmdbServer = http.createServer((req, res) => tmdb.handle(req, res));
    servers.push(tmdbServer);
    const tmdbPort = await listen(tmdbServer, options.tmdbPort ?? 0);
    ctx.tmdbUrl = `http://127.0.0.1:${tmdbPort}/3`;

    const now = Math.floor(Date.now() / 1000);
    const anonKey = signer.sign({ iss: 'zoq-hosted-stand-in', role: 'anon', iat: now, exp: now + TEN_YEARS });

    const auth = createAuth(ctx);
    const rest = createRest(ctx);
    const functions = createFunctions(ctx);

    const server = http.createServer(async (req, res) => {
      try {
        const url = new URL(req.url, baseUrl);
        const p = url.pathname;
        if (req.method === 'OPTIONS') {
          const asked = req.headers['access-control-request-headers'];
          return send(res, 204, null, typeof asked === 'string' && /^[A-Za-z0-9, -]*$/.test(asked)
            ? { 'Access-Control-Allow-Headers': asked } : {});
        }
        // A mail's link is opened without the key; everything else needs it,
        // the test seams included.
        if (p !== '/auth/v1/verify') {
          const key = req.headers.apikey;
          if (typeof key !== 'string' || key === '') {
            return send(res, 401, { message: 'No API key found in request', hint: 'No `apikey` request header was found.' });
          }
          let role = null;
          try { role = signer.verify(key).role; } catch { /* refused below */ }
          if (role !== 'anon') return send(res, 401, { message: 'Invalid API key', hint: 'Use the key this service printed at start.' });
        }
        let m;
        if (p.startsWith('/__test/')) return await handleTestSeam(ctx, req, res, url);
        if (p.startsWith('/auth/v1/')) return await auth.handle(req, res, url, p.slice('/auth/v1'.length));
        if ((m = /^\/rest\/v1\/([A-Za-z0-9_]+)$/.exec(p))) return await rest.handle(req, res, url, m[1]);
        if ((m = /^\/functions\/v1\/([A-Za-z0-9_-]+)(\/.*)?$/.exec(p))) {
          return await functions.handle(req, res, url, m[1], m[2] ?? '');
        }
        return send(res, 404, { message: `no route ${req.method} ${p}` });
      } catch (err) {
        log(`request failed: ${err?.stack ?? err}`);
        return send(res, 500, { message: 'internal error' });
      }
    });
    servers.push(server);
    const port = await listen(server, options.port ?? 0);
    baseUrl = `http://127.0.0.1:${port}`;

    let stopping = null;
    const stop = () => {
      stopping ??= (async () => {
        await Promise.all(servers.map(closeServer));
        await pool.end().catch(() => {});
        await cluster.stop();
      })();
      return stopping;
    };
    return { url: baseUrl, anonKey, tmdbUrl: ctx.tmdbUrl, stop };
  } catch (err) {
    await Promise.all(servers.map(closeServer));
    if (pool) await pool.end().catch(() => {});
    await cluster.stop();
    throw err;
  }
}
