// The metadata client's reading of a reply under Node's fetch, against a
// loopback server of this file: the time-out over the whole reply, the size
// bound (declared or counted) and long texts cut; and the personal key that
// the vault refuses, which leaves the account database all the same.
import { createServer, type Server, type ServerResponse } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import { MemoryStorage } from "../testing/memoryStorage";

// Every database statement runs the sqlite3 program: slow on a busy machine.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

const SPACE = "6071a2b3-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const KEY = "0123456789abcdef0123456789abcdef";
const MIB = 1024 * 1024;

/** Resolves once the response can take more, or is gone. */
const drained = (res: ServerResponse) =>
  new Promise<void>((resolve) => {
    const done = () => (res.off("drain", done), res.off("close", done), resolve());
    res.on("drain", done).on("close", done);
  });

type Reply = "trickle" | "counted" | "declared" | "long-text";
const replies = new Map<number, Reply>();
const closedEarly: number[] = [];
let server: Server;
let apiBase = "";

beforeAll(async () => {
  server = createServer((req, res) => {
    const id = Number(/^\/3\/movie\/(\d+)$/.exec(req.url?.split("?")[0] ?? "")?.[1]);
    const reply = replies.get(id);
    res.on("close", () => res.writableFinished || closedEarly.push(id));
    const end = (text: string) => void res.end(text);
    if (reply === "trickle") {
      res.writeHead(200, { "content-type": "application/json" }).write("{");
      const timer = setInterval(() => res.write(" "), 200);
      return void res.on("close", () => clearInterval(timer));
    }
    if (reply === "long-text") return void end(JSON.stringify({ id, overview: "é".repeat(30_000), cast: [{ name: "x".repeat(12_000) }] }));
    if (reply === "counted" || reply === "declared") {
      // A film of 64 MiB, far more than the socket buffers hold, written as fast as the client reads.
      const start = `{"id":${id},"overview":"`;
      res.writeHead(200, reply === "declared" ? { "content-length": String(start.length + 64 * MIB + 2) } : {});
      res.write(start);
      const pour = async () => {
        for (let i = 0; i < 64 && !res.destroyed; i++) {
          if (!res.write(Buffer.alloc(MIB, "a"))) await drained(res);
        }
        if (!res.destroyed) end('"}');
      };
      return void pour();
    }
    end(JSON.stringify({ id, title: `Film ${id}` }));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  apiBase = `http://127.0.0.1:${(server.address() as { port: number }).port}/3`;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

let temp: { file: string; remove(): void };
let vaultRefuses: boolean;
let vault: Map<string, string>;
let warnings: string[];
let m: {
  TMDB: typeof import("./TMDB");
  key: typeof import("./TmdbKey");
  db: import("../database/SQLite").DatabaseHandle;
};

beforeEach(async () => {
  vi.resetModules();
  replies.clear();
  closedEarly.length = 0;
  Object.assign(globalThis, { localStorage: new MemoryStorage() });
  temp = temporaryDatabaseFile();
  vault = new Map();
  vaultRefuses = false;
  const fake = installFakePlayer({ databaseFile: temp.file });
  fake.handlers.zoq_secret_get = (a) => vault.get(String(a.user)) ?? null;
  fake.handlers.zoq_secret_set = (a) => {
    if (vaultRefuses) throw "Coffre indisponible";
    vault.set(String(a.user), String(a.value));
    return null;
  };
  warnings = [];
  vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void warnings.push(args.join(" ")));
  const space = await import("../accounts/LocalSpace");
  const SQLite = await import("../database/SQLite");
  space.openSpace({ kind: "account", id: SPACE });
  m = { TMDB: await import("./TMDB"), key: await import("./TmdbKey"), db: await SQLite.getDatabase() };
  // A time-out no loaded machine reaches: only the trickle's case lowers it,
  // since there the time-out is the one way the reply can end.
  m.TMDB.configureTmdb({ apiBase, timeoutMs: 120_000 });
  await m.db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [KEY]);
});

afterEach(() => {
  vi.restoreAllMocks();
  temp.remove();
});

const outcome = (id: number) =>
  m.TMDB.tmdbService.getMovieDetails(id).then(
    (reply) => ({ reply }),
    (err: { message: string; status?: number }) => ({ error: err.message, status: err.status }),
  );

describe("reading a reply", () => {
  it.each([
    [1, "trickle", "TMDB timeout (direct): no answer within 1500 ms"],
    [2, "counted", "TMDB error (direct): reply over 4194304 bytes"],
    [3, "declared", "TMDB error (direct): reply over 4194304 bytes"],
  ] as const)("fails film %i (%s) without status and closes its connection", async (id, reply, error) => {
    replies.set(id, reply);
    if (reply === "trickle") m.TMDB.configureTmdb({ apiBase, timeoutMs: 1500 });
    expect(await outcome(id)).toEqual({ error, status: undefined });
    await vi.waitFor(() => expect(closedEarly).toEqual([id]), { timeout: 10_000 });
    expect(await outcome(9)).toEqual({ reply: { id: 9, title: "Film 9" } });
  });

  it("cuts every text over 10,000 characters, so neither the page nor the cache holds it whole", async () => {
    replies.set(4, "long-text");
    const { reply } = (await outcome(4)) as { reply: { overview: string; cast: Array<{ name: string }> } };
    expect([reply.overview.length, reply.overview.slice(-2), reply.cast[0].name.length]).toEqual([10_001, "é…", 10_001]);
  });
});

describe("the personal key the vault refuses", () => {
  it("serves until the space is closed and is kept nowhere, and the settings can say so", async () => {
    vaultRefuses = true;
    expect(m.key.personalKeyNotSaved()).toBe(false);
    expect(await m.key.getPersonalTmdbKey()).toEqual({ kind: "api-key", value: KEY });
    expect(await m.db.select("SELECT key, value FROM meta WHERE key LIKE 'tmdb%'")).toEqual([]);
    expect(vault.size).toBe(0);
    expect(m.key.personalKeyNotSaved()).toBe(true);
    expect(warnings).toEqual([expect.stringContaining("personal key not saved, the vault refused it: BackendError")]);
    m.key.forgetPersonalTmdbKey();
    expect(await m.key.getPersonalTmdbKey()).toBeNull();
  });
});
