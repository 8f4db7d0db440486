// A throwaway PostgreSQL cluster in a temporary folder: initdb, one server
// process listening on a unix socket only (no TCP at all), stopped and
// removed by stop(). The server refuses to run as root, so a root caller runs
// initdb and postgres as an unprivileged system user that owns the folder.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import pg from 'pg';

const SERVICE_USER = 'zoq-hosted';

function findBinDir() {
  const fromEnv = process.env.ZOQ_PG_BINDIR;
  if (fromEnv) {
    if (!fs.existsSync(path.join(fromEnv, 'postgres'))) {
      throw new Error(`ZOQ_PG_BINDIR=${fromEnv} holds no postgres binary`);
    }
    return fromEnv;
  }
  const root = '/usr/lib/postgresql';
  const versions = fs.existsSync(root)
    ? fs.readdirSync(root).filter((v) => fs.existsSync(path.join(root, v, 'bin', 'postgres')))
    : [];
  if (versions.includes('15')) return path.join(root, '15', 'bin');
  if (versions.length) {
    versions.sort((a, b) => Number(b) - Number(a));
    return path.join(root, versions[0], 'bin');
  }
  throw new Error('PostgreSQL server binaries not found (install the Debian package postgresql-15)');
}

function lookupUser(name) {
  try {
    const line = execFileSync('getent', ['passwd', name], { encoding: 'utf8' }).trim();
    const f = line.split(':');
    return { uid: Number(f[2]), gid: Number(f[3]) };
  } catch {
    return null;
  }
}

// The account that runs the server: the caller itself unless it is root; for
// root the Debian package's "postgres" account, else a system account of ours.
function serverAccount() {
  if (process.getuid() !== 0) return null;
  let account = lookupUser('postgres') ?? lookupUser(SERVICE_USER);
  if (!account) {
    execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', SERVICE_USER]);
    account = lookupUser(SERVICE_USER);
    if (!account) throw new Error(`system user ${SERVICE_USER} could not be created`);
  }
  return account;
}

function chownTree(dir, { uid, gid }) {
  fs.chownSync(dir, uid, gid);
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) chownTree(p, { uid, gid });
    else fs.chownSync(p, uid, gid);
  }
}

function run(bin, args, account, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env,
      ...(account ? { uid: account.uid, gid: account.gid } : {}),
    });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code === 0) resolve(out);
      else reject(new Error(`${path.basename(bin)} failed (exit ${code}): ${out.slice(-2000)}`));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startCluster({ startTimeoutMs = 120000 } = {}) {
  const binDir = findBinDir();
  const account = serverAccount();
  // The server's account must be able to reach the folder: under root, a
  // temporary directory others cannot traverse gives way to /tmp.
  let parent = os.tmpdir();
  if (account && (fs.statSync(parent).mode & 0o001) === 0) parent = '/tmp';
  const base = fs.mkdtempSync(path.join(parent, 'zoq-hosted-'));
  const dataDir = path.join(base, 'data');
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
  let server = null;
  let removed = false;

  const remove = () => {
    if (removed) return;
    removed = true;
    fs.rmSync(base, { recursive: true, force: true });
  };

  try {
    fs.chmodSync(base, 0o700);
    if (account) chownTree(base, account);
    await run(path.join(binDir, 'initdb'), [
      '-D', dataDir, '-U', 'zoq_admin', '--auth=trust', '-E', 'UTF8', '--no-locale', '--no-sync',
    ], account, env);

    // Only the unix socket in our own 0700 folder: nothing listens on TCP.
    server = spawn(path.join(binDir, 'postgres'), [
      '-D', dataDir,
      '-k', base,
      '-c', 'listen_addresses=',
      '-c', 'fsync=off',
      '-c', 'synchronous_commit=off',
      '-c', 'full_page_writes=off',
      '-c', 'max_connections=40',
      '-c', 'shared_buffers=16MB',
      '-c', 'log_min_messages=warning',
      '-c', 'TimeZone=UTC',
    ], { stdio: ['ignore', 'pipe', 'pipe'], env, ...(account ? { uid: account.uid, gid: account.gid } : {}) });
    let log = '';
    const keep = (d) => { log = (log + d).slice(-8000); };
    server.stdout.on('data', keep);
    server.stderr.on('data', keep);
    let exited = null;
    server.on('exit', (code, signal) => { exited = { code, signal }; });

    const connection = { host: base, user: 'zoq_admin', database: 'postgres' };
    const deadline = Date.now() + startTimeoutMs;
    for (;;) {
      if (exited) throw new Error(`postgres exited at start (${JSON.stringify(exited)}): ${log}`);
      const probe = new pg.Client(connection);
      try {
        await probe.connect();
        await probe.query('select 1');
        await probe.end();
        break;
      } catch (err) {
        await probe.end().catch(() => {});
        if (Date.now() > deadline) throw new Error(`postgres not ready in time: ${err.message}\n${log}`);
        await sleep(100);
      }
    }

    const stop = async () => {
      if (server && !exited) {
        const done = new Promise((r) => server.once('exit', r));
        server.kill('SIGINT'); // fast shutdown
        const timer = setTimeout(() => { if (!exited) server.kill('SIGKILL'); }, 30000);
        await done;
        clearTimeout(timer);
      }
      remove();
    };
    // Last resort if the process exits without stop(): never leave the server behind.
    const onExit = () => {
      if (server && !exited) { try { server.kill('SIGKILL'); } catch { /* gone */ } }
      try { remove(); } catch { /* best effort */ }
    };
    process.once('exit', onExit);

    return {
      connection,
      stop: async () => { process.removeListener('exit', onExit); await stop(); },
    };
  } catch (err) {
    if (server && server.exitCode === null) server.kill('SIGKILL');
    remove();
    throw err;
  }
}
