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

// A bound on waits for a state that only catches a hang.
const HANG = 30_000;
/** Moves the fake clock by `ms` once `ready` holds. */
async function advanceWhen(ready: () => boolean | Promise<boolean>, ms: number) {
  await vi.waitFor(async () => expect(await ready()).toBe(true), { timeout: HANG });
  await vi.advanceTimersByTimeAsync(ms);
}
/** The limiter holds `n` requests: it waits in its pause before the next round. */
const queued = (n: number) => () => m.TMDB.tmdbRateLimiter.queue.length === n;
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
  globalThis.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (url.includes("/tmdb-proxy/")) relayCalls.push(url);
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
  vi.useRealTimers();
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
    const art = await import("../pages/player/nextEpisodeArt");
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
  // The limiter alone on a fake clock: tasks that note when they start.
  const T0 = Date.UTC(2026, 5, 1, 12);
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], now: T0 });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("starts 20 requests at once, then one a second", async () => {
    const limiter = new m.TMDB.RateLimiter(20, 1 / 1000);
    const started: number[] = [];
    const done = Promise.all(Array.from({ length: 25 }, (_, i) => limiter.execute(async () => (started.push(Date.now() - T0), i))));
    await vi.advanceTimersByTimeAsync(6000);
    expect(await done).toEqual(Array.from({ length: 25 }, (_, i) => i));
    expect(new Set(started.slice(0, 20)).size).toBe(1); // one round, before a new token
    // A token a second: the 21st a second after the round, each later one a second after the one before.
    expect(started.slice(20).map((at, i) => at - started[19 + i])).toEqual([1000, 1000, 1000, 1000, 1000]);
    expect(limiter.getStats()).toMatchObject({ totalRequests: 25, queueLength: 0, maxTokens: 20 });
  });

  it("backs off 1 s then 2 s after a 429 and then succeeds; gives up after 1, 2 and 4 s", async () => {
    const limiter = new m.TMDB.RateLimiter(20, 1 / 1000);
    const tries: number[] = [];
    const refusals = (n: number) => async () => {
      tries.push(Date.now() - T0);
      if (tries.length <= n) throw new m.TMDB.TmdbHttpError("TMDB error (direct): 429 Too Many Requests", 429);
      return "answer";
    };
    const answered = limiter.execute(refusals(2));
    await vi.advanceTimersByTimeAsync(3050);
    expect(await answered).toBe("answer");
    expect(tries.map((at) => at - tries[0])).toEqual([0, 1000, 3000]);
    expect(lines.filter((l) => l.includes("429 Too Many Requests"))).toEqual([
      "[TMDB] ⚠️ 429 Too Many Requests - Retry dans 1000ms (3 restants)",
      "[TMDB] ⚠️ 429 Too Many Requests - Retry dans 2000ms (2 restants)",
    ]);

    tries.length = 0;
    const refused = limiter.execute(refusals(10)).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(8000);
    expect(await refused).toMatchObject({ status: 429 });
    expect(tries.map((at) => at - tries[0])).toEqual([0, 1000, 3000, 7000]);
  });
});

describe("the requests through the limiter", () => {
  it("carries every request of the client, and a 429 of the service is tried again", async () => {
    await storeClearKey(KEY);
    const before = m.TMDB.tmdbRateLimiter.getStats().totalRequests;
    await Promise.all([910001, 910002, 910003].map((id) => m.TMDB.tmdbService.getMovieDetails(id)));
    expect(m.TMDB.tmdbRateLimiter.getStats()).toMatchObject({ totalRequests: before + 3, queueLength: 0 });

    // The limiter's pauses on a fake clock, moved on once the client waits in them.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await standIn("answers", { status: 429, times: 2 });
    const retries = () => lines.filter((l) => l.includes("429 Too Many Requests")).length;
    const reply = m.TMDB.tmdbService.getMovieDetails(910002);
    await advanceWhen(queued(1), 50);
    await advanceWhen(() => retries() === 1, 1000);
    await advanceWhen(() => retries() === 2, 2000);
    expect(await reply).toMatchObject({ id: 910002 });
    expect((await seen()).filter((r) => r.path === "/movie/910002")).toHaveLength(4);
  });

  it("gives up on a stalled answer at the time-out, and the requests of the round and after go on", async () => {
    await storeClearKey(KEY);
    m.TMDB.configureTmdb({ timeoutMs: 3000 });
    await standIn("stalls", { times: 1, ms: 30_000 });
    // The client's time-out on a fake clock: it passes once the two other requests are answered.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const settled: Array<PromiseSettledResult<unknown>> = [];
    const round = [
      m.TMDB.tmdbService.getMovieDetails(910001),
      m.TMDB.tmdbService.getMovieDetails(910002),
      m.TMDB.tmdbService.getTvDetails(920001),
    ].map((p) =>
      p.then(
        (value) => settled.push({ status: "fulfilled", value }),
        (reason: unknown) => settled.push({ status: "rejected", reason }),
      ),
    );
    await advanceWhen(queued(3), 50);
    await advanceWhen(() => settled.length === 2, 3000);
    await Promise.all(round);
    // Whichever request reached the stand-in first is the stalled one.
    const failed = settled.filter((o): o is PromiseRejectedResult => o.status === "rejected");
    expect(failed).toHaveLength(1);
    expect(failed[0].reason).toMatchObject({ status: undefined, message: "TMDB timeout (direct): no answer within 3000 ms" });
    const next = m.TMDB.tmdbService.getPopular();
    await advanceWhen(queued(1), 50);
    await next; // the stalled answer (30 s) never came: the clock moved 3 s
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
    const after = Date.now();
    const pause = JSON.parse(localStorage.getItem(m.guest.PAUSE_KEY)!) as { until: number; long: boolean };
    expect(pause.long).toBe(long);
    // From the refusal: between the call's start and its end, however long it took.
    if (ms !== null) expect([pause.until >= before + ms, pause.until <= after + ms]).toEqual([true, true]);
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

  it("takes the clear key out of the account database when the vault refuses it, and still uses it", async () => {
    vaultFails = true;
    await storeClearKey(KEY);
    expect(await m.key.getPersonalTmdbKey()).toEqual({ kind: "api-key", value: KEY });
    expect(await m.db.select("SELECT key FROM meta WHERE key LIKE 'tmdb%'")).toEqual([]);
  });

  it("never shows the key in a log line or an error of a direct request", async () => {
    await storeClearKey(KEY);
    m.TMDB.configureTmdb({ timeoutMs: 3000 });
    await standIn("answers", { status: 500 });
    await standIn("stalls", { times: 1, ms: 30_000 });
    const errors: unknown[] = [];
    // The limiter's pauses and the client's time-out on a fake clock.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    // One of the two stalls (the first to arrive), the other gets the 500.
    const calls = [m.TMDB.tmdbService.getMovieDetails(910001), m.TMDB.tmdbService.getPopular()].map((p) =>
      p.catch((e: unknown) => errors.push(e)),
    );
    await advanceWhen(queued(2), 50);
    await advanceWhen(() => errors.length === 1, 3000);
    await Promise.all(calls);
    m.TMDB.configureTmdb({ apiBase: "http://127.0.0.1:9/3" });
    const refused = m.TMDB.tmdbService.getTrending().catch((e: unknown) => errors.push(e));
    await advanceWhen(queued(1), 50);
    await refused;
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
