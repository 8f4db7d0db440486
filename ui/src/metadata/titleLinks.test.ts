// Stored title links and title lookups on a real SQLite file: the upsert
// rule, re-applying after a re-ingestion, renamed and renumbered rows, the
// preference, the 30-day rule and the daily budget across restarts, with a
// fake clock and a counting search.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import type { TmdbCandidate } from "./titleParsing";

// Every database statement runs the sqlite3 program: slow on a busy machine.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const DAY = 86400_000;
const T0 = Date.UTC(2026, 5, 1, 12);

let links: typeof import("./titleLinks");
let lookup: typeof import("./titleLookup");
let lightIndexes: typeof import("../catalogue/lightIndexes");
let prefs: typeof import("../stores/Preferences");
let db: import("../database/SQLite").DatabaseHandle;
let temp: { file: string; remove(): void };
let vault: Map<string, string>;

async function start() {
  vi.resetModules();
  const fake = installFakePlayer({ databaseFile: temp.file });
  fake.handlers.zoq_secret_get = (a) => vault.get(String(a.user)) ?? null;
  fake.handlers.zoq_secret_set = (a) => void vault.set(String(a.user), String(a.value));
  const space = await import("../accounts/LocalSpace");
  space.openSpace({ kind: "account", id: SPACE });
  db = await (await import("../database/SQLite")).getDatabase();
  links = await import("./titleLinks");
  lookup = await import("./titleLookup");
  lightIndexes = await import("../catalogue/lightIndexes");
  prefs = await import("../stores/Preferences");
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(T0);
  temp = temporaryDatabaseFile();
  vault = new Map();
  await start();
});
afterEach(() => {
  vi.useRealTimers();
  temp.remove();
});

const m3u = (year?: number) => JSON.stringify(year ? { source: "m3u", year } : { source: "m3u" });
async function films(rows: Array<[number, string, number | null, string?]>) {
  await db.execute("DELETE FROM movies");
  for (const [id, name, tmdb, data] of rows)
    await db.execute("INSERT INTO movies (id, name, tmdb_id, data) VALUES (?, ?, ?, ?)", [id, name, tmdb, data ?? m3u()]);
}
async function indexes() {
  const rows = await db.select("SELECT * FROM movies");
  return lightIndexes.buildLightIndexesFromSQLite(rows, [], [], []);
}
const link = (id: number, name: string, tmdbId: number, checkedAt = T0) => ({ kind: "movie" as const, id, name, tmdbId, checkedAt });
const stored = () => db.select("SELECT id, name, tmdb_id FROM m3u_tmdb_links ORDER BY id");

describe("stored links", () => {
  it("never replaces a found link by not-found for the same name, but does for a new name", async () => {
    await links.storeTitleLinks([link(1, "Heat (1995)", 949), link(2, "Orbit", 0)]);
    await links.storeTitleLinks([link(1, "Heat (1995)", 0), link(2, "Orbit", 77)]);
    expect(await stored()).toEqual([
      { id: 1, name: "Heat (1995)", tmdb_id: 949 },
      { id: 2, name: "Orbit", tmdb_id: 77 },
    ]);
    await links.storeTitleLinks([link(1, "Heat 2 (2026)", 0)]);
    expect((await stored())[0]).toEqual({ id: 1, name: "Heat 2 (2026)", tmdb_id: 0 });
    // More rows than one statement carries.
    await links.storeTitleLinks(Array.from({ length: 320 }, (_, i) => link(100 + i, `T${i}`, i + 1)));
    expect(
      await links.readTitleLinks(
        "movie",
        Array.from({ length: 900 }, (_, i) => i),
      ),
    ).toHaveLength(322);
  });

  it("re-applies after a re-ingestion, keeps renamed rows of the same title, relinks a renumbered row, and undoes", async () => {
    await films([
      [1, "FR - Heat (1995) 4K", null],
      [2, "Orbit (1990)", 500],
      [3, "Dark Water (2005)", null],
      [20, "Oppenheimer (2023)", null],
      [21, "Dune S01E01", null],
    ]);
    await links.storeTitleLinks([
      link(1, "Heat (1995)", 949),
      link(2, "Orbit (1990)", 600),
      link(3, "Dark City (1998)", 2666),
      link(10, "Oppenheimer (2023)", 872585),
      link(11, "Dune S01E01", 438631),
    ]);
    const first = await indexes();
    links.rememberLightIndexes(first);
    expect(await links.applyStoredTitleLinks(first)).toBe(2);
    expect([1, 2, 3, 20, 21].map((id) => first.movies.get(id)!.tmdbId)).toEqual([949, 500, 0, 872585, 0]);
    expect(first.moviesByTmdb.get(949)?.id).toBe(1);
    expect(links.wasRenamedSinceLink(first.movies.get(3)!)).toBe(true);
    expect(links.countTitleLinks(first)).toEqual({ movies: 2, series: 0 });
    expect(links.providerTmdbCount(first.moviesByTmdb)).toBe(1);
    // The renumbered row's link is stored under its new id.
    expect((await links.readTitleLinks("movie", [20]))[0]).toMatchObject({ tmdbId: 872585 });

    const again = await indexes();
    expect(await links.applyStoredTitleLinks(again)).toBe(2);
    expect(again.movies.get(1)!.tmdbId).toBe(949);

    expect(links.removeTitleLinks(again)).toBe(2);
    expect(again.movies.get(1)!.tmdbId).toBe(0);
    expect(again.moviesByTmdb.has(949)).toBe(false);
    expect(again.moviesByTmdb.get(500)?.id).toBe(2);
    expect(links.countTitleLinks(again)).toEqual({ movies: 0, series: 0 });
  }, 30_000);

  it("applies nothing with the preference off and takes the links back when it is turned off", async () => {
    await films([[1, "Heat (1995)", null]]);
    await links.storeTitleLinks([link(1, "Heat (1995)", 949)]);
    const ix = await indexes();
    links.rememberLightIndexes(ix);
    await links.applyStoredTitleLinks(ix);
    prefs.preferencesStore.setState(new Map([["tmdb_title_search", "false"]]));
    expect(ix.movies.get(1)!.tmdbId).toBe(0);
    expect(links.applyTitleLink(ix, "movie", 1, 949)).toBe(false);
    expect(await links.applyStoredTitleLinks(ix)).toBe(0);
    prefs.preferencesStore.setState(new Map([["tmdb_title_search", "true"]]));
    await vi.waitFor(() => expect(ix.movies.get(1)!.tmdbId).toBe(949));
  });
});

function countingSearch(answer: (query: string) => TmdbCandidate[]) {
  const queries: string[] = [];
  const search = async (_kind: "movie" | "series", parsed: { query: string }) => {
    queries.push(parsed.query);
    return answer(parsed.query);
  };
  return { queries, search };
}

describe("title lookups", () => {
  it("searches a not-found name again only after 30 days, and a renamed row at once", async () => {
    await films([[1, "Heat (1995)", null]]);
    const { queries, search } = countingSearch(() => []);
    expect(await lookup.findTitleLink("movie", 1, search)).toEqual({ tmdbId: 0, searched: true });
    vi.setSystemTime(T0 + 29 * DAY);
    expect(await lookup.findTitleLink("movie", 1, search, Date.now())).toEqual({ tmdbId: 0, searched: false });
    vi.setSystemTime(T0 + 31 * DAY);
    expect(await lookup.findTitleLink("movie", 1, search, Date.now())).toEqual({ tmdbId: 0, searched: true });
    await db.execute("UPDATE movies SET name = 'Heat (1995) 4K' WHERE id = 1");
    expect(await lookup.findTitleLink("movie", 1, search, Date.now())).toEqual({ tmdbId: 0, searched: true });
    expect(queries).toEqual(["Heat", "Heat", "Heat"]);
  });

  it("gives the row's own id or a found link without a search", async () => {
    await films([
      [1, "Heat (1995)", 949],
      [2, "Orbit (1990)", null],
    ]);
    const { queries, search } = countingSearch(() => [{ id: 77, titles: ["Orbit"], year: 1990 }]);
    expect(await lookup.findTitleLink("movie", 1, search)).toEqual({ tmdbId: 949, searched: false });
    expect(await lookup.findTitleLink("movie", 2, search)).toEqual({ tmdbId: 77, searched: true });
    expect(await lookup.findTitleLink("movie", 2, search)).toEqual({ tmdbId: 77, searched: false });
    expect(queries).toEqual(["Orbit"]);
  });

  it("links in the background only with a personal key, within the day's budget across restarts", async () => {
    await films([
      [1, "Heat (1995)", null],
      [2, "Orbit (1990)", null],
      [3, "Dark City (1998)", null],
      [4, "Provider film", null, JSON.stringify({ source: "xtream" })],
    ]);
    const { queries, search } = countingSearch((q) => (q === "Orbit" ? [{ id: 77, titles: ["Orbit"], year: 1990 }] : []));
    expect(await lookup.linkTitlesInBackground(null, () => true, search)).toEqual({ searched: 0, linked: 0 });

    await db.execute("INSERT INTO meta (key, value) VALUES ('tmdb_personal_key', '0123456789abcdef0123456789abcdef')");
    (await import("./TmdbKey")).forgetPersonalTmdbKey(); // the key was read as absent above
    const today = new Date(T0).toISOString().slice(0, 10);
    await db.execute("INSERT INTO meta (key, value) VALUES (?, ?)", [lookup.SEARCH_DAY_META, JSON.stringify({ day: today, count: 998 })]);
    expect(await lookup.linkTitlesInBackground(null, () => true, search)).toEqual({ searched: 2, linked: 1 });

    await start(); // a restart: the count is read back
    expect(await lookup.linkTitlesInBackground(null, () => true, search)).toEqual({ searched: 0, linked: 0 });
    vi.setSystemTime(T0 + DAY);
    expect(await lookup.linkTitlesInBackground(null, () => true, search)).toEqual({ searched: 1, linked: 0 });
    expect(queries).toEqual(["Heat", "Orbit", "Dark City"]);
    expect(await stored()).toEqual([
      { id: 1, name: "Heat (1995)", tmdb_id: 0 },
      { id: 2, name: "Orbit (1990)", tmdb_id: 77 },
      { id: 3, name: "Dark City (1998)", tmdb_id: 0 },
    ]);
  }, 30_000);
});
