// Node-only helper of the unit tests that need the local stand-ins of the
// hosted account service and of the metadata service (tools/hosted): starts
// them on 127.0.0.1 and gives the test helpers of that folder.
// Plain JavaScript so that the page's type check needs no Node types.
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HOSTED_DIR = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../../tools/hosted");

export async function startStandIns() {
  // Node 20 has no WebSocket; the hosted client library wants one to exist, and no test opens a channel.
  globalThis.WebSocket ??= class NoSocket {};
  const { startHosted } = await import(pathToFileURL(join(HOSTED_DIR, "index.mjs")).href);
  const helpers = await import(pathToFileURL(join(HOSTED_DIR, "test/helpers.mjs")).href);
  const hosted = await startHosted({ log: () => {}, mailIntervalSeconds: 0 });
  const tmdbOrigin = hosted.tmdbUrl.replace(/\/3$/, "");
  return {
    ...hosted,
    confirmedUser: (name) => helpers.confirmedUser(hosted, name),
    /** A test seam of the metadata stand-in: GET without body, POST with one. */
    tmdbSeam: (path, body) =>
      fetch(`${tmdbOrigin}/__test/${path}`, {
        method: body === undefined ? "GET" : "POST",
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
    forgetTmdbRequests: () => fetch(`${tmdbOrigin}/__test/requests`, { method: "DELETE" }),
  };
}
