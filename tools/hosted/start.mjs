// Starts the local stand-in of the hosted account service and of the movie
// metadata API, prints one JSON line when ready:
//   {"ready":true,"url":"http://127.0.0.1:P","anonKey":"<jwt>","tmdbUrl":"http://127.0.0.1:Q/3"}
// and runs until SIGTERM or SIGINT, or until its standard input closes; then
// it stops PostgreSQL and removes its folder.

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
process.stdin.on('end', shutdown);
process.stdin.on('close', shutdown);
process.stdin.resume();

process.stdout.write(`${JSON.stringify({ ready: true, url: hosted.url, anonKey: hosted.anonKey, tmdbUrl: hosted.tmdbUrl })}\n`);
