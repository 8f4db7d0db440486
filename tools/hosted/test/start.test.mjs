import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const startScript = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'start.mjs');

// Runs start.mjs with its own temporary directory; answers the child, its
// first output line and that directory.
async function launch() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hosted-start-test-'));
  fs.chmodSync(tmp, 0o755); // the server's own account must reach it
  const child = spawn(process.execPath, [startScript], {
    env: { ...process.env, TMPDIR: tmp },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const line = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`exited ${code} before ready: ${err}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, line, tmp, exited, rest: () => out.slice(line.length + 1) };
}

const clusterFolders = (tmp) => fs.readdirSync(tmp).filter((f) => f.startsWith('zoq-hosted-'));

test('prints one ready line, serves, and cleans up on SIGTERM or when its input closes', async () => {
  for (const stopWith of ['SIGTERM', 'stdin']) {
    const run = await launch();
    try {
      const ready = JSON.parse(run.line);
      assert.deepEqual(Object.keys(ready), ['ready', 'url', 'anonKey', 'tmdbUrl']);
      assert.equal(ready.ready, true);
      assert.match(ready.url, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.match(ready.tmdbUrl, /^http:\/\/127\.0\.0\.1:\d+\/3$/);
      const claims = JSON.parse(Buffer.from(ready.anonKey.split('.')[1], 'base64url').toString('utf8'));
      assert.equal(claims.role, 'anon');
      assert.equal(clusterFolders(run.tmp).length, 1);

      const r = await fetch(`${ready.url}/rest/v1/user_profiles?select=id`, { headers: { apikey: ready.anonKey } });
      assert.equal(r.status, 401, 'reached the database as "anon"');

      if (stopWith === 'SIGTERM') run.child.kill('SIGTERM');
      else run.child.stdin.end();
      assert.equal(await run.exited, 0);
      assert.equal(run.rest(), '', 'nothing else on standard output');
      assert.deepEqual(clusterFolders(run.tmp), []);
    } finally {
      run.child.kill('SIGKILL');
      fs.rmSync(run.tmp, { recursive: true, force: true });
    }
  }
});

test('two runs use different signing secrets', async () => {
  const a = await launch();
  const b = await launch();
  try {
    const [ra, rb] = [JSON.parse(a.line), JSON.parse(b.line)];
    const r = await fetch(`${ra.url}/auth/v1/user`, { headers: { apikey: rb.anonKey } });
    assert.equal(r.status, 401);
  } finally {
    for (const run of [a, b]) {
      run.child.kill('SIGTERM');
      await run.exited;
      fs.rmSync(run.tmp, { recursive: true, force: true });
    }
  }
});
