// Starts the local stand-in of the hosted account service and of the movie
// metadata API, prints one JSON line when ready:
//   {"ready":true,"url":"http://127.0.0.1:P","anonKey":"<jwt>","tmdbUrl":"http://127.0.0.1:Q/3"}
// and runs until SIGTERM or SIGINT, or until its standard input (a pipe) closes; then
// it stops PostgreSQL and removes its folder.

import fs from 'node:fs';
import { startHosted } from './index.mjs';

let hosted;
try {
  hosted = await startHosted();
} catch (err) {
  process.stderr.write(`hosted stand-in failed to start: ${err?.stack ?? err}\n`);
  process.exit(1);
}

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  try {
    await hosted.stop();
    process.exit(0);
  } catch (err) {
    process.stderr.write(`hosted stand-in stop failed: ${err?.stack ?? err}\n`);
    process.exit(1);
  }
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
// The end of standard input stops it only when that input is a pipe or a
// socket (a parent process holding it open); /dev/null or a terminal does not.
let stdinKind = null;
try { stdinKind = fs.fstatSync(0); } catch { /* no standard input */ }
if (stdinKind && (stdinKind.isFIFO() || stdinKind.isSocket())) {
  process.stdin.on('end', shutdown);
  process.stdin.on('close', shutdown);
  process.stdin.resume();
}

process.stdout.write(`${JSON.stringify({ ready: true, url: hosted.url, anonKey: hosted.anonKey, tmdbUrl: hosted.tmdbUrl })}\n`);
