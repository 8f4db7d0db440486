// Title posters, on-demand lookups and the batched search of the titles the
// home screen shows, on a real SQLite file against the local stand-ins of the
// metadata service (personal key, direct) and of the hosted service (a
// signed-in user's relay, a guest). The provider's panel is the back end's
// fetch command answering with a film detail.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { startStandIns, type StandIns } from "../testing/hostedStandIn";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import { MemoryStorage } from "../testing/memoryStorage";

vi.setConfig({ testTimeout: 90_000, hookTimeout: 60_000 });

const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const GUEST = "7d6c5b4a-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const KEY = "0123456789abcdef0123456789abcdef";
const T0 = Date.UTC(2026, 5, 1, 12);

const config = vi.hoisted(() => ({ url: "", anonKey: "" }));
vi.mock("../config/appConfig", async (original) => (await import("../testing/hostedConfig")).withHostedService(await original(), config));

let hosted: StandIns;
beforeAll(async () => {
  hosted = await startStandIns();
}, 120_000);
afterAll(async () => {
  await hosted?.stop();
});

const realFetch = globalThis.fetch;
let temp: { file: string; remove(): void };
let vault: Map<string, string>;
let direct: string[];
let relay: string[];
let panel: { fetches: string[]; answer: (url: string) => Promise<string> | string };
let m: {
  links: typeof import("./titleLinks");
  lookup: typeof import("./titleLookup");
  linking: typeof import("./titleLinking");
  light: typeof import("../catalogue/lightIndexes");
  lightCatalogue: typeof import("../catalogue/lightCatalogue");
  hostedClient: typeof import("../accounts/hostedClient");
  db: import("../database/SQLite").DatabaseHandle;
};

async function start(space: { kind: "account" | "guest"; id: string } = { kind: "account", id: SPACE }) {
  vi.resetModules();
  const fake = installFakePlayer({ databaseFile: temp.file });
  fake.handlers.zoq_secret_get = (a) => vault.get(String(a.user)) ?? null;
  fake.handlers.zoq_secret_set = (a) => void vault.set(String(a.user), String(a.value));
  fake.handlers.iptv_fetch = (a) => (panel.fetches.push(String(a.url)), panel.answer(String(a.url)));
  (await import("../accounts/LocalSpace")).openSpace(space);
  m = {
    db: await (await import("../database/SQLite")).getDatabase(),
    links: await import("./titleLinks"),
    lookup: await import("./titleLookup"),
    linking: await import("./titleLinking"),
    light: await import("../catalogue/lightIndexes"),
    lightCatalogue: await import("../catalogue/lightCatalogue"),
    hostedClient: await import("../accounts/hostedClient"),
  };
  (await import("./TMDB")).configureTmdb({ apiBase: hosted.tmdbUrl, timeoutMs: 60_000 });
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(T0);
  Object.assign(config, { url: hosted.url, anonKey: hosted.anonKey });
  Object.assign(globalThis, { localStorage: new MemoryStorage() });
  temp = temporaryDatabaseFile();
  vault = new Map();
  direct = [];
  relay = [];
  panel = { fetches: [], answer: () => "" };
  globalThis.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (url.includes("/tmdb-proxy/")) relay.push(url);
    if (url.startsWith(`${hosted.tmdbUrl}/`)) direct.push(url);
    return realFetch(input, init);
  };
  await start();
}, 30_000);
afterEach(async () => {
  await m.hostedClient.hostedClient().auth.signOut({ scope: "local" });
  globalThis.fetch = realFetch;
  vi.useRealTimers();
  temp.remove();
});

type Row = [id: number, name: string, tmdb?: number | null, source?: "m3u" | "xtream", icon?: string];
async function catalogue(rows: Row[]) {
  await m.db.execute("DELETE FROM movies");
  for (const [id, name, tmdb, source, icon] of rows)
    await m.db.execute("INSERT INTO movies (id, name, tmdb_id, data, icon, category_id) VALUES (?, ?, ?, ?, ?, '7')", [
      id,
      name,
      tmdb ?? null,
      JSON.stringify({ source: source ?? "xtream" }),
      icon ?? null,
    ]);
  return rebuild();
}
async function rebuild() {
  const ix = m.light.buildLightIndexesFromSQLite(await m.db.select("SELECT * FROM movies"), [], [], []);
  m.links.rememberLightIndexes(ix);
  return ix;
}
const withPersonalKey = () => m.db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [KEY]);
const storedLinks = async () =>
  (await m.db.select<{ id: number; tmdb_id: number }>("SELECT id, tmdb_id FROM m3u_tmdb_links ORDER BY id")).map((r) => [r.id, r.tmdb_id]);
const iconOf = (ix: import("../catalogue/lightIndexes").LightIndexes, id: number) =>
  m.lightCatalogue.catalogIconUrl(ix.movies.get(id)!, ix.iconPrefixes);
const panelLogin = () =>
  vault.set(`iptv_credentials_${SPACE}`, JSON.stringify({ host: "http://127.0.0.1:9", username: "u", password: "p" }));

describe("title posters", () => {
  it.each([
    ["/abc.jpg", true],
    ["/a-b_C9.webp", true],
    ["/x.jpeg", true],
    ["/x.png", true],
    ["abc.jpg", false],
    ["/../abc.jpg", false],
    ["/a/b.jpg", false],
    ["/abc.gif", false],
    ["/abc.jpg?x=1", false],
    [`/${"a".repeat(65)}.jpg`, false],
  ])("noteTitlePoster(%j) is kept: %s", async (path, kept) => {
    await m.links.noteTitlePoster("movie", 550, path);
    expect(await m.db.select("SELECT poster_path FROM title_tmdb_posters")).toEqual(kept ? [{ poster_path: path }] : []);
  });

  it("shows the poster on title-linked rows without an image of their own, announces it once a burst, and takes it back", async () => {
    const ix = await catalogue([
      [1, "Heat (1995)"],
      [2, "Heat (1995) 4K", null, "xtream", "http://panel.test/heat.png"],
      [3, "Heat", 949],
      [4, "Dune (2021)"],
    ]);
    m.links.applyTitleLink(ix, "movie", 1, 949);
    m.links.applyTitleLink(ix, "movie", 2, 949);
    m.links.applyTitleLink(ix, "movie", 4, 438631);
    await m.links.noteTitlePoster("movie", 0, "/zero.jpg");
    const heard = vi.fn();
    m.links.subscribeTitlePosters(heard);
    const generation = m.links.titlePosterGeneration();
    await m.links.noteTitlePoster("movie", 949, "/heat.jpg");
    await m.links.noteTitlePoster("movie", 438631, "/dune.jpg");
    expect(iconOf(ix, 1)).toBe("https://image.tmdb.org/t/p/w342/heat.jpg");
    expect(iconOf(ix, 2)).toBe("http://panel.test/heat.png"); // its own image stays
    expect(iconOf(ix, 3)).toBe(""); // the provider's id: not linked by title
    expect(iconOf(ix, 4)).toBe("https://image.tmdb.org/t/p/w342/dune.jpg");
    expect([1, 2, 3].map((id) => m.links.hasTitlePoster(ix.movies.get(id)!))).toEqual([true, false, false]);
    expect(m.links.categoryPosterChanges("7")).toBe(2);
    expect(m.links.titlePosterGeneration()).toBe(generation);
    await vi.waitFor(() => expect(heard).toHaveBeenCalledTimes(1), { timeout: 30_000 });
    expect(m.links.titlePosterGeneration()).toBe(generation + 1);

    m.links.removeTitleLinks(ix);
    expect([iconOf(ix, 1), iconOf(ix, 4), ix.movies.get(1)!.tmdbId]).toEqual(["", "", 0]);
    expect(m.links.hasTitlePoster(ix.movies.get(1)!)).toBe(false);
    await vi.waitFor(() => expect(heard).toHaveBeenCalledTimes(2), { timeout: 30_000 });
  });

  it("comes back with the stored links after a restart, from the noted posters and from cached details", async () => {
    vi.setSystemTime(vi.getRealSystemTime()); // the database's start-up purge of old details reads the real clock
    await catalogue([
      [1, "Heat (1995)"],
      [2, "Le Parrain (1972)"],
    ]);
    await m.links.storeTitleLinks([
      { kind: "movie", id: 1, name: "Heat (1995)", tmdbId: 949, checkedAt: T0 },
      { kind: "movie", id: 2, name: "Le Parrain (1972)", tmdbId: 238, checkedAt: T0 },
    ]);
    await m.links.noteTitlePoster("movie", 949, "/heat.jpg");
    await (await import("./TmdbCacheSqlite")).cacheMovieDetails(238, { id: 238, title: "Le Parrain", poster_path: "/parrain.jpg" });
    await start();
    const ix = await rebuild();
    expect(await m.links.applyStoredTitleLinks(ix)).toBe(2);
    expect([iconOf(ix, 1), iconOf(ix, 2)]).toEqual([
      "https://image.tmdb.org/t/p/w342/heat.jpg",
      "https://image.tmdb.org/t/p/w342/parrain.jpg",
    ]);
  });
});

describe("lookups on demand", () => {
  it("links the other versions of a found title without a search; a yearless version only when the title was searched without year", async () => {
    await withPersonalKey();
    const ix = await catalogue([
      [1, "Nine Lanterns 2021"],
      [2, "FR - Nine Lanterns (2021) 4K"],
      [3, "Nine Lanterns"], // no year: not linked by a lookup that had one
      [4, "Nine Lanterns (1980)"],
      [5, "Copper Meadow"],
      [6, "Copper Meadow MULTI"],
      [7, "Copper Meadow (2012) 1080p"],
    ]);
    expect(await m.lookup.lookupTitleTmdbId("movie", 1, ix)).toBe(910002);
    expect([1, 2, 3, 4].map((id) => ix.movies.get(id)!.tmdbId)).toEqual([910002, 910002, 0, 0]);
    expect(iconOf(ix, 2)).toBe("https://image.tmdb.org/t/p/w342/nine-lanterns-poster.jpg");
    expect(await m.lookup.lookupTitleTmdbId("movie", 5, ix)).toBe(910004);
    expect([5, 6, 7].map((id) => ix.movies.get(id)!.tmdbId)).toEqual([910004, 910004, 910004]);
    expect(direct.map((u) => new URL(u).searchParams.get("query"))).toEqual(["Nine Lanterns", "Copper Meadow"]);
    expect(direct.every((u) => !/[?&]year=/.test(u))).toBe(true); // the query alone: the picking checks the year
    expect(await storedLinks()).toEqual([
      [1, 910002],
      [2, 910002],
      [5, 910004],
      [6, 910004],
      [7, 910004],
    ]);
    // Stored: a new build gets them all without a request.
    expect(await m.links.applyStoredTitleLinks(await rebuild())).toBe(5);
    expect(direct).toHaveLength(2);
  });

  it("asks an Xtream film's detail from the provider: its id without a search, its year as the hint, nothing stored when unreadable", async () => {
    await withPersonalKey();
    panelLogin();
    const details: Record<string, string> = {
      "10": JSON.stringify({ info: { name: "Copper", tmdb_id: "" }, tmdb_id: "910004" }),
      "11": "",
      "12": JSON.stringify({ info: { releasedate: "1994-09-23" } }),
    };
    panel.answer = (url) => details[new URL(url).searchParams.get("vod_id")!] ?? "";
    const ix = await catalogue([
      [10, "Cuivre des prés"],
      [11, "Unknown Picture"],
      [12, "Paper Harbour"], // two films of that title: the provider's year picks one
    ]);
    expect(await m.lookup.lookupTitleTmdbId("movie", 10, ix)).toBe(910004);
    expect(direct).toEqual([]);
    expect(await m.lookup.lookupTitleTmdbId("movie", 11, ix)).toBe(0);
    expect(await m.lookup.lookupTitleTmdbId("movie", 12, ix)).toBe(910006);
    expect(await storedLinks()).toEqual([
      [10, 910004],
      [12, 910006],
    ]);
    // An unreadable detail is asked again; a read one is not.
    expect(await m.lookup.lookupTitleTmdbId("movie", 11, ix)).toBe(0);
    ix.movies.get(12)!.tmdbId = 0;
    await m.db.execute("DELETE FROM m3u_tmdb_links WHERE id = 12");
    expect(await m.lookup.lookupTitleTmdbId("movie", 12, ix)).toBe(910006);
    expect(panel.fetches.map((u) => new URL(u).searchParams.get("vod_id"))).toEqual(["10", "11", "12", "11"]);
    expect(panel.fetches.every((u) => u.includes("action=get_vod_info"))).toBe(true);
  });

  it("gives 0 when the time runs out first, while the lookup still completes and stores its result", async () => {
    await withPersonalKey();
    panelLogin();
    const ix = await catalogue([[1, "Orbit of Small Hours"]]);
    // The provider answers after 1.5 s of a fake clock; the lookup gives up at 1.2 s.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], now: T0 });
    panel.answer = () => new Promise((r) => setTimeout(() => r(JSON.stringify({ info: { tmdb_id: "910003" } })), 1500));
    const within = m.lookup.lookupTitleTmdbIdWithin("movie", 1, ix, 1200);
    await vi.advanceTimersByTimeAsync(1200);
    expect(await within).toBe(0);
    expect(await storedLinks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    await vi.waitFor(async () => expect(await storedLinks()).toEqual([[1, 910003]]), { timeout: 30_000 });
    expect(ix.movies.get(1)!.tmdbId).toBe(910003);
  });
});

describe("batched search of the titles shown on the home screen", () => {
  const shown = (n: number) => Array.from({ length: n }, (_, i) => ({ kind: "movie" as const, id: i + 1 }));
  const playlist = (n: number): Row[] => [
    [1, "FR - Nine Lanterns (2021) 1080p", null, "m3u"],
    ...Array.from({ length: n - 1 }, (_, i): Row => [i + 2, `Shown Film ${i + 2} (2020)`, null, "m3u"]),
  ];
  const batches = () =>
    relay.filter((u) => u.includes("/search/batch")).map((u) => new URL(u).searchParams.getAll("t").map((t) => t.split(":").at(-1)));
  async function signIn() {
    const user = await hosted.confirmedUser("shown-titles");
    expect((await m.hostedClient.hostedClient().auth.signInWithPassword(user)).error).toBeNull();
  }
  const homeCount = async () =>
    (await m.db.select<{ value: string }>("SELECT value FROM meta WHERE key = 'm3u_tmdb_home_search_day'"))[0]?.value;

  it("sends a signed-in user's shown playlist titles in batches of at most 20 and counts them for the day", async () => {
    await signIn();
    const ix = await catalogue([...playlist(25), [26, "Provider film (2020)", null, "xtream"]]);
    const found = await m.linking.searchShownM3uTitles([...shown(26), { kind: "movie", id: -3 }]);
    expect(Object.fromEntries(found)).toEqual({ "movie:1": 910002 });
    expect(batches().map((b) => b.length)).toEqual([20, 5]);
    expect(new Set(batches().flat())).toEqual(new Set(["Nine Lanterns", ...Array.from({ length: 24 }, (_, i) => `Shown Film ${i + 2}`)]));
    expect(ix.movies.get(1)!.tmdbId).toBe(910002);
    expect(JSON.parse((await homeCount())!)).toEqual({ day: "2026-06-01", count: 25 });
    expect((await storedLinks()).length).toBe(25); // found or not, each searched title is stored
    expect(direct).toEqual([]); // the relay only
    // Requested already in this page's life: not sent again.
    expect((await m.linking.searchShownM3uTitles(shown(5))).size).toBe(0);
    expect(batches()).toHaveLength(2);
  });

  it("stops at 100 titles a UTC day: titles past the budget get no search and no stored link", async () => {
    await signIn();
    await m.db.execute("INSERT INTO meta (key, value) VALUES ('m3u_tmdb_home_search_day', ?)", [
      JSON.stringify({ day: "2026-06-01", count: 94 }),
    ]);
    await catalogue(playlist(10));
    await m.linking.searchShownM3uTitles(shown(10));
    expect(batches().map((b) => b.length)).toEqual([6]);
    expect(JSON.parse((await homeCount())!).count).toBe(100);
    expect((await storedLinks()).length).toBe(6);
    // The next UTC day the budget is whole again.
    vi.setSystemTime(T0 + 86400_000);
    await catalogue(playlist(12));
    await m.linking.searchShownM3uTitles([
      { kind: "movie", id: 11 },
      { kind: "movie", id: 12 },
    ]);
    expect(batches().map((b) => b.length)).toEqual([6, 2]);
  });

  it("gathers a burst of requests 400 ms after its first into one search", async () => {
    await signIn();
    await catalogue(playlist(6));
    m.linking.requestShownM3uTitles(shown(3));
    await new Promise((r) => setTimeout(r, 100));
    m.linking.requestShownM3uTitles(shown(6).slice(3));
    await vi.waitFor(() => expect(batches()).toHaveLength(1), { timeout: 20_000 });
    expect(batches()[0]).toHaveLength(6);
  });

  it("leaves a title to the playlist lookup already handling it", async () => {
    await signIn();
    await catalogue(playlist(3));
    const running = m.lookup.findM3uTmdbId("movie", 1);
    await m.linking.searchShownM3uTitles(shown(3));
    expect(await running).toBe(910002);
    expect(batches()).toEqual([["Shown Film 2", "Shown Film 3"]]);
    expect(relay.filter((u) => u.includes("/search/movie")).map((u) => new URL(u).searchParams.get("query"))).toEqual(["Nine Lanterns"]);
  });

  it("is never used by a guest, nor without an account", async () => {
    await catalogue(playlist(3));
    expect((await m.linking.searchShownM3uTitles(shown(3))).size).toBe(0);
    await start({ kind: "guest", id: GUEST });
    await catalogue(playlist(3));
    expect(await (await import("./TMDB")).currentTmdbMode()).toBe("guest");
    expect((await m.linking.searchShownM3uTitles(shown(3))).size).toBe(0);
    expect([relay, direct, await storedLinks()]).toEqual([[], [], []]);
  });
});
