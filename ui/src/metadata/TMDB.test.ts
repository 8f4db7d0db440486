// The metadata client against the local stand-ins of the hosted service and
// of the metadata service (127.0.0.1): the access order, the limiter's
// rounds, the 429 back-off, the time-out of a stalled answer, the guest
// relay's pauses and the personal key kept out of every log line.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { startStandIns, type StandIns } from "../testing/hostedStandIn";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import { MemoryStorage } from "../testing/memoryStorage";

// Every database statement runs the sqlite3 program: slow on a busy machine.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const KEY = "0123456789abcdef0123456789abcdef";

interface Seen {
  at: number;
  path: string;
  query: Record<string, string>;
  authorization: string | null;
}

let hosted: StandIns;
const config = vi.hoisted(() => ({ url: "", anonKey: "" }));
vi.mock("../config/appConfig", async (original) => (await import("../testing/hostedConfig")).withHostedService(await original(), config));

beforeAll(async () => {
  hosted = await startStandIns();
}, 120_000);
afterAll(async () => {
  await hosted?.stop();
});

const standIn = (path: string, body?: unknown) => hosted.tmdbSeam(path, body);
const seen = async (): Promise<Seen[]> => (await standIn("requests")).json();
// The stand-in keeps connections alive; a reset of a reused one is tried again once.
const refuse = (body: object) => {
  const post = () =>
    fetch(`${hosted.url}/__test/tmdb-proxy-refusals`, {
      method: "POST",
      headers: { apikey: hosted.anonKey, "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  return post().catch(post);
};

let temp: { file: string; remove(): void };
let vault: Map<string, string>;
let vaultFails: boolean;
let lines: string[];
let relayCalls: string[];
let directSends: number[];
const realFetch = globalThis.fetch;

type Modules = {
  TMDB: typeof import("./TMDB");
  guest: typeof import("./guestRelay");
  key: typeof import("./TmdbKey");
  space: typeof import("../accounts/LocalSpace");
  hostedClient: typeof import("../accounts/hostedClient");
  db: import("../database/SQLite").DatabaseHandle;
};
let m: Modules;

beforeEach(async () => {
  vi.resetModules();
  Object.assign(config, { url: hosted.url, anonKey: hosted.anonKey });
  Object.assign(globalThis, { localStorage: new MemoryStorage() });
  temp = temporaryDatabaseFile();
  vault = new Map();
  vaultFails = false;
  const fake = installFakePlayer({ databaseFile: temp.file });
  fake.handlers.zoq_secret_get = (a) => vault.get(String(a.user)) ?? null;
  fake.handlers.zoq_secret_set = (a) => {
    if (vaultFails) throw "Coffre indisponible";
    vault.set(String(a.user), String(a.value));
    return null;
  };
  lines = [];
  for (const level of ["info", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push(args.map((a) => (a instanceof Error ? `${a.message} ${a.stack}` : String(a))).join(" "));
    });
  }
  relayCalls = [];
  directSends = [];
  globalThis.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (url.includes("/tmdb-proxy/")) relayCalls.push(url);
    if (url.startsWith(`${hosted.tmdbUrl}/`)) directSends.push(Date.now());
    return realFetch(input, init);
  };
  await hosted.forgetTmdbRequests();
  const space = await import("../accounts/LocalSpace");
  const SQLite = await import("../database/SQLite");
  space.openSpace({ kind: "account", id: SPACE });
  m = {
    TMDB: await import("./TMDB").then((t) => (t.configureTmdb({ apiBase: hosted.tmdbUrl }), t)),
    guest: await import("./guestRelay"),
    key: await import("./TmdbKey"),
    space,
    hostedClient: await import("../accounts/hostedClient"),
    db: await SQLite.getDatabase(),
  };
}, 30_000);

afterEach(async () => {
  await m.hostedClient.hostedClient().auth.signOut({ scope: "local" });
  globalThis.fetch = realFetch;
  vi.restoreAllMocks();
  temp.remove();
});

const storeClearKey = (text: string) => m.db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [text]);

describe("access order", () => {
  it("goes through the relay when signed in (even with a key), directly with a key, else through the guest relay", async () => {
    await storeClearKey(`  ${KEY.slice(0, 16).toUpperCase()} ${KEY.slice(16)} `);
    const user = await hosted.confirmedUser("meta-order");
    const signIn = await m.hostedClient.hostedClient().auth.signInWithPassword(user);
    expect(signIn.error).toBeNull();
    expect(await m.TMDB.currentTmdbMode()).toBe("proxy");
    const viaRelay = (await m.TMDB.tmdbService.searchMovie("cartographe")) as { results: Array<{ id: number }> };
    expect(viaRelay.results.map((r) => r.id)).toEqual([910001]);

    await m.hostedClient.hostedClient().auth.signOut({ scope: "local" });
    expect(await m.TMDB.currentTmdbMode()).toBe("direct");
    await m.TMDB.tmdbService.getMovieDetails(910001);

    m.space.closeSpace();
    m.space.openSpace({ kind: "guest", id: "1b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5" });
    expect(await m.TMDB.currentTmdbMode()).toBe("guest");
    await m.TMDB.tmdbService.searchTv("foundry", 2015);

    const [relayed, direct, guest] = await seen();
    expect(relayed.authorization).toBeNull();
    expect(relayed.query.api_key).not.toBe(KEY); // the relay's own key
    expect([direct.path, direct.query.api_key, direct.query.language]).toEqual(["/movie/910001", KEY, "en-US"]);
    expect(direct.query.append_to_response).toBe("credits,videos,recommendations,images");
    expect([guest.path, guest.query.first_air_date_year]).toEqual(["/search/tv", "2015"]);
    expect(relayCalls).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem("zoq_guest_relay_day")!).n).toBe(1);
  });

  it("fails every call before any request without account, key or guest relay", async () => {
    for (const call of [
      () => m.TMDB.tmdbService.getTrending(),
      () => m.TMDB.tmdbService.searchMovie("orbit", undefined, { directOnly: true }),
      () => m.TMDB.tmdbService.searchTitlesBatch([{ kind: "movie", query: "orbit" }]),
    ]) {
      await expect(call()).rejects.toMatchObject({ name: "TmdbUnavailableError", message: m.TMDB.TMDB_UNAVAILABLE });
    }
    await storeClearKey(KEY);
    m.key.forgetPersonalTmdbKey();
    // The batch exists on the relay only.
    await expect(m.TMDB.tmdbService.searchTitlesBatch([{ kind: "movie", query: "orbit" }])).rejects.toThrow(m.TMDB.TMDB_UNAVAILABLE);
    expect(await seen()).toEqual([]);
    expect(relayCalls).toEqual([]);
  });
});

describe("the next-episode offer", () => {
  it("gets the season's episodes with their stills from the client, once, then from the season cache", async () => {
    await storeClearKey(KEY);
    const art = await import("../player/nextEpisodeArt");
    const episodes = await art.lookupSeasonEpisodes(920001, 1);
    expect(episodes?.slice(0, 2).map((e) => [e.episode_number, e.still_path])).toEqual([
      [1, "/meridian-s1e1.jpg"],
      [2, "/meridian-s1e2.jpg"],
    ]);
    expect(await art.lookupSeasonEpisodes(920001, 1)).toEqual(episodes);
    expect((await seen()).map((r) => r.path)).toEqual(["/tv/920001/season/1"]);
  });
});

describe("the rate limiter", () => {
  it("starts 20 requests at once, then one a second", async () => {
    await storeClearKey(KEY);
    const ids = Array.from({ length: 25 }, (_, i) => 910001 + (i % 6));
    await Promise.all(ids.map((id) => m.TMDB.tmdbService.getMovieDetails(id)));
    expect(await seen()).toHaveLength(25);
    const at = directSends; // when the client sent each request
    expect(at[19] - at[0]).toBeLessThan(900); // one round, before a new token
    // A token a second: the 21st a second after the round began, each later one a second after the one before.
    expect(at[20] - at[0]).toBeGreaterThanOrEqual(900);
    for (let i = 21; i < 25; i++) expect(at[i] - at[i - 1]).toBeGreaterThanOrEqual(850);
    expect(m.TMDB.tmdbRateLimiter.getStats()).toMatchObject({ totalRequests: 25, queueLength: 0, maxTokens: 20 });
  });

  it("backs off 1 s then 2 s after a 429 and then succeeds", async () => {
    await storeClearKey(KEY);
    await standIn("answers", { status: 429, times: 2 });
    await m.TMDB.tmdbService.getMovieDetails(910002);
    expect(await seen()).toHaveLength(3);
    const at = directSends;
    expect(at[1] - at[0]).toBeGreaterThanOrEqual(950);
    expect(at[2] - at[1]).toBeGreaterThanOrEqual(1950);
    expect(lines.filter((l) => l.includes("429 Too Many Requests"))).toEqual([
      "[TMDB] ⚠️ 429 Too Many Requests - Retry dans 1000ms (3 restants)",
      "[TMDB] ⚠️ 429 Too Many Requests - Retry dans 2000ms (2 restants)",
    ]);
  });

  it("gives up on a stalled answer at the time-out, and the requests of the round and after go on", async () => {
    await storeClearKey(KEY);
    m.TMDB.configureTmdb({ timeoutMs: 3000 });
    await standIn("stalls", { times: 1, ms: 30_000 });
    const began = Date.now();
    const settled = await Promise.allSettled([
      m.TMDB.tmdbService.getMovieDetails(910001),
      m.TMDB.tmdbService.getMovieDetails(910002),
      m.TMDB.tmdbService.getTvDetails(920001),
    ]);
    // Whichever request reached the stand-in first is the stalled one.
    const failed = settled.filter((o): o is PromiseRejectedResult => o.status === "rejected");
    expect(failed).toHaveLength(1);
    expect(failed[0].reason).toMatchObject({ status: undefined, message: "TMDB timeout (direct): no answer within 3000 ms" });
    await m.TMDB.tmdbService.getPopular();
    expect(Date.now() - began).toBeLessThan(20_000); // well before the stalled answer's 30 s
  });
});

describe("the guest relay", () => {
  beforeEach(() => {
    m.space.closeSpace();
    m.space.openSpace({ kind: "guest", id: "1b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5" });
  });

  it("pauses until retry_at after a 429 over budget and does not call the relay before then", async () => {
    const retryAt = new Date(Date.now() + 3600_000).toISOString();
    await refuse({ status: 429, body: { retry_at: retryAt, reason: "day" } });
    await expect(m.TMDB.tmdbService.getTrending()).rejects.toThrow(m.TMDB.TMDB_UNAVAILABLE);
    expect(m.guest.isGuestRelayAvailable()).toBe(false);
    expect(m.guest.guestRelayPausedUntil()).toBe(Date.parse(retryAt));
    await expect(m.TMDB.tmdbService.getTrending()).rejects.toThrow(m.TMDB.TMDB_UNAVAILABLE);
    expect(relayCalls).toHaveLength(1);
    expect(await m.TMDB.currentTmdbMode()).toBeNull();
  });

  it.each([
    ["Retry-After beyond the cap", { status: 429, retryAfter: 7200 }, 3600_000, false],
    ["no Retry-After", { status: 429 }, 60_000, false],
    ["a reason without retry_at", { status: 429, body: { reason: "budget" } }, null, true],
    ["retry_at with another reason", { status: 429, body: { retry_at: "2099-01-01T00:00:00Z", reason: "other" } }, null, false],
    ["a 503", { status: 503 }, 60_000, false],
  ])("pauses after %s", async (_, refusal, ms, long) => {
    await refuse(refusal);
    const before = Date.now();
    await expect(m.TMDB.tmdbService.getNowPlaying()).rejects.toThrow(m.TMDB.TMDB_UNAVAILABLE);
    const pause = JSON.parse(localStorage.getItem(m.guest.PAUSE_KEY)!) as { until: number; long: boolean };
    expect(pause.long).toBe(long);
    if (ms !== null) expect(Math.abs(pause.until - before - ms)).toBeLessThan(2000);
    expect(m.guest.isGuestRelayBlocked()).toBe(true);
    expect(m.guest.isGuestRelayAvailable()).toBe(!long);
  });

  it("grants no call past the day's budget and signs in at most once in 10 minutes across restarts", async () => {
    const today = new Date().toISOString().slice(0, 10);
    localStorage.setItem(m.guest.DAY_KEY, JSON.stringify({ day: today, n: 290 }));
    expect(await m.guest.acquireGuestRelayToken()).toBeNull();
    const midnight = Date.UTC(new Date().getUTCFullYear(), new Date().getUTCMonth(), new Date().getUTCDate() + 1);
    expect(m.guest.guestRelayPausedUntil()).toBe(midnight);
    localStorage.setItem(m.guest.DAY_KEY, JSON.stringify({ day: today, n: 231 }));
    expect(m.guest.hasGuestBackgroundBudget()).toBe(true);
    localStorage.setItem(m.guest.DAY_KEY, JSON.stringify({ day: today, n: 232 }));
    expect(m.guest.hasGuestBackgroundBudget()).toBe(false);

    // A sign-in attempt two minutes ago (an earlier run) holds off another one.
    localStorage.setItem(m.guest.CREATED_KEY, JSON.stringify(Date.now() - 120_000));
    expect(await m.guest.acquireGuestRelayToken()).toBeNull();
    const signIns = relayCalls.length;
    expect(signIns).toBe(0);
  });
});

describe("the personal key", () => {
  it.each([
    [`${KEY}`, { kind: "api-key", value: KEY }],
    [` ${KEY.toUpperCase().slice(0, 10)}\n${KEY.slice(10)} `, { kind: "api-key", value: KEY }],
    [KEY.slice(1), null],
    ["eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln", { kind: "read-token", value: "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln" }],
    [`a.b.${"c".repeat(1997)}`, null],
    ["a.b", null],
    ["", null],
  ])("parses %j", (text, expected) => {
    expect(m.key.parsePersonalTmdbKey(text)).toEqual(expected);
  });

  it("moves a clear key from the account database into the vault on its first read", async () => {
    await storeClearKey(KEY);
    expect(await m.key.getPersonalTmdbKey()).toEqual({ kind: "api-key", value: KEY });
    expect(vault.get(`tmdb_personal_key_${SPACE}`)).toBe(KEY);
    expect(await m.db.select("SELECT key, value FROM meta WHERE key LIKE 'tmdb%' ORDER BY key")).toEqual([
      { key: "tmdb_personal_key_in_vault", value: "1" },
    ]);
    m.key.forgetPersonalTmdbKey();
    expect(await m.key.getPersonalTmdbKey()).toEqual({ kind: "api-key", value: KEY });
  });

  it("keeps the clear key where it is when the vault refuses it, and still uses it", async () => {
    vaultFails = true;
    await storeClearKey(KEY);
    expect(await m.key.getPersonalTmdbKey()).toEqual({ kind: "api-key", value: KEY });
    expect(await m.db.select("SELECT value FROM meta WHERE key = 'tmdb_personal_key'")).toEqual([{ value: KEY }]);
  });

  it("never shows the key in a log line or an error of a direct request", async () => {
    await storeClearKey(KEY);
    m.TMDB.configureTmdb({ timeoutMs: 3000 });
    await standIn("answers", { status: 500 });
    await standIn("stalls", { times: 1, ms: 30_000 });
    const errors: unknown[] = [];
    for (const call of [() => m.TMDB.tmdbService.getMovieDetails(910001), () => m.TMDB.tmdbService.getPopular()]) {
      await call().catch((e: unknown) => errors.push(e));
    }
    m.TMDB.configureTmdb({ apiBase: "http://127.0.0.1:9/3" });
    await m.TMDB.tmdbService.getTrending().catch((e: unknown) => errors.push(e));
    m.TMDB.tmdbLog.warn(`direct request ${hosted.tmdbUrl}/movie/1?api_key=${KEY} refused`, new Error(`key ${KEY}`));
    const messages = errors.map((e) => (e as Error).message);
    expect(messages.slice(0, 2).sort()).toEqual([
      "TMDB error (direct): 500 Internal Server Error",
      "TMDB timeout (direct): no answer within 3000 ms",
    ]);
    expect(messages[2]).toMatch(/^TMDB request failed \(direct\): /);
    const captured = (await seen()).filter((r) => r.query.api_key === KEY);
    expect(captured.length).toBeGreaterThan(0);
    const texts = [...lines, ...errors.map((e) => `${(e as Error).message} ${(e as Error).stack}`)];
    expect(texts.some((t) => t.includes("api_key=***"))).toBe(true);
    expect(texts.filter((t) => t.includes(KEY))).toEqual([]);
  });
});
