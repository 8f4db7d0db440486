// The linking runs by title on a real SQLite file: the dashboard's list-based
// linking (sure links, confirmation searches within their daily budget, once
// per catalogue and candidate set), the week's novelties, similar films, and
// My List orphans found again by their titles. A fake clock for the dates and
// a counting search in place of the metadata service.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import type { TmdbCandidate } from "./titleParsing";

vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const DAY = 86400_000;
const T0 = Date.UTC(2026, 5, 1, 12);

let linking: typeof import("./titleLinking");
let links: typeof import("./titleLinks");
let cache: typeof import("./TmdbCacheSqlite");
let relink: typeof import("../watchlist/titleRelink");
let lightIndexes: typeof import("../catalogue/lightIndexes");
let db: import("../database/SQLite").DatabaseHandle;
let temp: { file: string; remove(): void };
let vault: Map<string, string>;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(T0);
  temp = temporaryDatabaseFile();
  vault = new Map();
  vi.resetModules();
  const fake = installFakePlayer({ databaseFile: temp.file });
  fake.handlers.zoq_secret_get = (a) => vault.get(String(a.user)) ?? null;
  fake.handlers.zoq_secret_set = (a) => void vault.set(String(a.user), String(a.value));
  (await import("../accounts/LocalSpace")).openSpace({ kind: "account", id: SPACE });
  db = await (await import("../database/SQLite")).getDatabase();
  linking = await import("./titleLinking");
  links = await import("./titleLinks");
  cache = await import("./TmdbCacheSqlite");
  relink = await import("../watchlist/titleRelink");
  lightIndexes = await import("../catalogue/lightIndexes");
});
afterEach(() => {
  vi.useRealTimers();
  temp.remove();
});

type Row = [id: number, name: string, tmdb: number | null, source?: "m3u" | "xtream", added?: number];
async function catalogue(films: Row[], series: Row[] = []) {
  for (const [table, rows] of [
    ["movies", films],
    ["series", series],
  ] as const) {
    for (const [id, name, tmdb, source, added] of rows)
      await db.execute(`INSERT INTO ${table} (id, name, tmdb_id, data, added) VALUES (?, ?, ?, ?, ?)`, [
        id,
        name,
        tmdb,
        JSON.stringify({ source: source ?? "xtream" }),
        added ?? 0,
      ]);
  }
  const ix = lightIndexes.buildLightIndexesFromSQLite(
    await db.select("SELECT * FROM movies"),
    await db.select("SELECT * FROM series"),
    [],
    [],
  );
  links.rememberLightIndexes(ix);
  return ix;
}
async function withPersonalKey() {
  await db.execute("INSERT INTO meta (key, value) VALUES ('tmdb_personal_key', '0123456789abcdef0123456789abcdef')");
}
function countingSearch(answer: (query: string) => TmdbCandidate[]) {
  const queries: string[] = [];
  return { queries, search: async (_k: "movie" | "series", p: { query: string }) => (queries.push(p.query), answer(p.query)) };
}
const ids = (ix: import("../catalogue/lightIndexes").LightIndexes) => [...ix.movies.values()].map((e) => e.tmdbId);

describe("linking by the dashboard's lists", () => {
  const LISTS = {
    trending: [
      { id: 238, media_type: "movie", title: "Le Parrain", original_title: "The Godfather", release_date: "1972-03-14" },
      { id: 1399, media_type: "tv", name: "Game of Thrones", first_air_date: "2011-04-17" },
      { id: 5, media_type: "person", name: "Someone" },
    ],
    popular: [{ id: 27205, title: "Inception", release_date: "2010-07-15" }],
  };

  it("links sure matches at once and confirms the doubtful ones by a search, once per candidate set", async () => {
    for (const [key, list] of Object.entries(LISTS)) await cache.cacheList(key, list);
    await withPersonalKey();
    const ix = await catalogue(
      [
        [1, "FR - The Godfather (1972) 4K", null],
        [2, "Inception", null], // no year: to confirm
        [3, "Inception", null, "m3u"], // a playlist row is not confirmed here
        [4, "Unrelated (1999)", null],
        [5, "Le Parrain (1972)", 999], // its own id stays
      ],
      [[10, "Game of Thrones (2011)", null]],
    );
    expect(linking.needsTitleLinking(ix)).toBe(true);
    const { queries, search } = countingSearch((q) => (q === "Inception" ? [{ id: 27205, titles: ["Inception"], year: 2010 }] : []));
    expect(await linking.linkDashboardTitles(ix, () => true, search)).toBe(3);
    expect(ids(ix)).toEqual([238, 27205, 0, 0, 999]);
    expect(ix.series.get(10)!.tmdbId).toBe(1399);
    expect(queries).toEqual(["Inception"]);
    expect(linking.dashboardListsGathered(ix)).toBe(true);
    // The same candidates again: nothing more is done.
    ix.movies.get(2)!.tmdbId = 0;
    expect(await linking.linkDashboardTitles(ix, () => true, search)).toBe(0);
    expect(queries).toHaveLength(1);
    // The links are stored: a new build of the catalogue gets them without any search.
    const rebuilt = lightIndexes.buildLightIndexesFromSQLite(await db.select("SELECT * FROM movies"), [], [], []);
    expect(await links.applyStoredTitleLinks(rebuilt)).toBe(2);
  });

  it("stops at 30 confirmations a UTC day, and tries the incomplete run again only the next day", { timeout: 240_000 }, async () => {
    const many = Array.from({ length: 32 }, (_, i) => ({
      id: 100 + i,
      title: `Film Number ${String.fromCharCode(65 + (i % 26))}${i >= 26 ? "x" : ""}`,
      release_date: "2001-01-01",
    }));
    await cache.cacheList("popular", many);
    await withPersonalKey();
    const ix = await catalogue(many.map((m, i): Row => [i + 1, m.title, null]));
    const { queries, search } = countingSearch((q) =>
      many.filter((m) => m.title === q).map((m) => ({ id: m.id, titles: [m.title], year: 2001 })),
    );
    expect(await linking.linkDashboardTitles(ix, () => true, search)).toBe(30);
    expect(await linking.linkDashboardTitles(ix, () => true, search)).toBe(0);
    vi.setSystemTime(T0 + DAY);
    await cache.cacheList("popular", many); // the day-old list was read again
    expect(await linking.linkDashboardTitles(ix, () => true, search)).toBe(2);
    expect(queries).toHaveLength(32);
  });

  it("does nothing without cached lists, or with the preference off", async () => {
    const ix = await catalogue([[1, "Inception (2010)", null]]);
    expect(await linking.linkDashboardTitles(ix, () => true)).toBe(0);
    expect(linking.dashboardListsGathered(ix)).toBe(false);
    await cache.cacheList("popular", LISTS.popular);
    (await import("../stores/Preferences")).preferencesStore.setState(new Map([["tmdb_title_search", "false"]]));
    expect(await linking.linkDashboardTitles(ix, () => true)).toBe(0);
    expect(ids(ix)).toEqual([0]);
  });
});

describe("novelties and similar films", () => {
  it("looks up at most 12 of the week's novelties, 20 titles per kind, skipping names found or searched lately", async () => {
    const now = T0 / 1000;
    const rows: Row[] = Array.from({ length: 25 }, (_, i): Row => [i + 1, `Novelty ${i + 1} (2026)`, null, "m3u", now - i * 60]);
    rows.push([99, "Old film (2001)", null, "m3u", now - 8 * 86400]);
    const ix = await catalogue(rows);
    await links.storeTitleLinks([{ kind: "movie", id: 1, name: "Novelty 1 (2026)", tmdbId: 0, checkedAt: T0 - DAY }]);
    const looked: number[] = [];
    const lookup = async (_k: "movie" | "series", id: number) => (looked.push(id), id % 2 === 0 ? 1000 + id : 0);
    expect(await linking.linkNewArrivals(ix, () => true, lookup)).toBe(6);
    expect(looked).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]);
    // Incomplete (the cap was reached): the run is not marked done, so a later call looks up again.
    looked.length = 0;
    await linking.linkNewArrivals(ix, () => true, lookup);
    expect(looked).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]);
  });

  it("links the catalogue films that surely name a recommended film, once per set, without a search", async () => {
    const ix = await catalogue([
      [1, "FR - Heat (1995) MULTI", null],
      [2, "Heat", null], // no year: would need a confirmation
      [3, "Heat (1995)", null],
    ]);
    const candidates = [{ kind: "movie" as const, tmdbId: 949, titles: ["Heat"], year: 1995 }];
    expect(await linking.linkSimilarTitles(ix, candidates, () => true)).toBe(2);
    expect(ids(ix)).toEqual([949, 0, 949]);
    ix.movies.get(3)!.tmdbId = 0;
    expect(await linking.linkSimilarTitles(ix, candidates, () => true)).toBe(0);
  });
});

describe("My List orphans relinked by title", () => {
  const godfather = { id: 238, title: "Le Parrain", original_title: "The Godfather", release_date: "1972-03-14", poster_path: "/p.jpg" };

  it("links playlist rows of the orphan's title and year, and leaves the others", async () => {
    await cache.cacheMovieDetails(238, godfather);
    const ix = await catalogue([
      [1, "FR - Le Parrain (1972) 4K", null, "m3u"],
      [2, "The Godfather 1973", null, "m3u"], // within one year
      [3, "Le Parrain (1990)", null, "m3u"], // another year
      [4, "Le Parrain", null, "m3u"], // no year known
      [5, "Le Parrain (1972)", null, "xtream"], // not a playlist row
      [6, "Le Parrain II (1974)", null, "m3u"],
    ]);
    expect(await relink.relinkWatchlistByTitle(ix, [{ tmdb_id: 238, type: "movie" }])).toBe(2);
    expect(ids(ix)).toEqual([238, 238, 0, 0, 0, 0]);
    expect((await links.readTitleLinks("movie")).map((l) => [l.id, l.tmdbId])).toEqual([
      [1, 238],
      [2, 238],
    ]);
    // Tried once per catalogue.
    ix.movies.get(1)!.tmdbId = 0;
    ix.moviesByTmdb.clear();
    expect(await relink.relinkWatchlistByTitle(ix, [{ tmdb_id: 238, type: "movie" }])).toBe(0);
  });

  it("does nothing for indexes that are not the ones shown, nor without cached details", async () => {
    await cache.cacheMovieDetails(238, godfather);
    const ix = await catalogue([[1, "Le Parrain (1972)", null, "m3u"]]);
    expect(await relink.relinkWatchlistByTitle(ix, [{ tmdb_id: 550, type: "movie" }])).toBe(0);
    links.rememberLightIndexes(lightIndexes.buildLightIndexesFromSQLite(await db.select("SELECT * FROM movies"), [], [], []));
    expect(await relink.relinkWatchlistByTitle(ix, [{ tmdb_id: 238, type: "movie" }])).toBe(0);
    expect(ids(ix)).toEqual([0]);
  });
});
