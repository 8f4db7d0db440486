// The metadata caches on a real SQLite file: lifetimes, the keep-alive of
// rows in use, and the purge on a change of metadata language.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";

// Every database statement runs the sqlite3 program: slow on a busy machine.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let cache: typeof import("./TmdbCacheSqlite");
let db: import("../database/SQLite").DatabaseHandle;
let temp: { file: string; remove(): void };
const NOW_S = 1_700_000_000;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW_S * 1000);
  temp = temporaryDatabaseFile();
  installFakePlayer({ databaseFile: temp.file });
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("test");
  db = await SQLite.getDatabase();
  cache = await import("./TmdbCacheSqlite");
});

afterEach(() => {
  vi.useRealTimers();
  temp.remove();
});

const later = (seconds: number) => vi.setSystemTime((NOW_S + seconds) * 1000);

describe("details and lists", () => {
  it("keeps details 7 days with the display columns, refreshes a row in use, expires lists after a day", async () => {
    const heard: unknown[] = [];
    cache.subscribeTmdbCache((id, type) => heard.push([id, type]));
    await cache.cacheMovieDetails(7, { title: "Orbit", release_date: "1990-02-01", poster_path: "/o.jpg", vote_average: 7.5 });
    await cache.cacheSeriesDetails(8, { name: "Foundry", first_air_date: "2015-01-01", number_of_seasons: 3 });
    await cache.cacheMovieDetails(9, { title: "Quiet" }, { notify: false });
    await cache.cacheSeasonDetails(8, 1, { episodes: [] });
    await cache.cacheList("trending", [{ id: 7 }]);
    expect(heard).toEqual([
      [7, "movie"],
      [8, "series"],
    ]);
    expect(
      await db.select(
        "SELECT tmdb_id, type, display_name, display_date, number_of_seasons, ttl_seconds FROM tmdb_details_cache ORDER BY tmdb_id, type",
      ),
    ).toEqual([
      { tmdb_id: 7, type: "movie", display_name: "Orbit", display_date: "1990-02-01", number_of_seasons: null, ttl_seconds: 604800 },
      { tmdb_id: 8, type: "season", display_name: null, display_date: null, number_of_seasons: null, ttl_seconds: 604800 },
      { tmdb_id: 8, type: "series", display_name: "Foundry", display_date: "2015-01-01", number_of_seasons: 3, ttl_seconds: 604800 },
      { tmdb_id: 9, type: "movie", display_name: "Quiet", display_date: null, number_of_seasons: null, ttl_seconds: 604800 },
    ]);

    later(2 * 86400);
    expect(await cache.getCachedDetails(7, "movie")).toMatchObject({ title: "Orbit" });
    expect(await db.select("SELECT cached_at FROM tmdb_details_cache WHERE tmdb_id = 7")).toEqual([{ cached_at: NOW_S + 2 * 86400 }]);
    expect(await cache.getCachedList("trending")).toBeNull();
    expect(await cache.getCachedDetails(7, "series")).toBeNull();
    expect(await cache.getTmdbCacheStats()).toEqual({ movies: 2, series: 1, seasons: 1, lists: 1, xtreamSeries: 0, total: 5 });
  });

  it("reads an unreadable row as a miss", async () => {
    await db.execute(
      "INSERT INTO tmdb_details_cache (tmdb_id, type, full_data, cached_at, ttl_seconds) VALUES (5, 'movie', '{broken', ?, 604800)",
      [NOW_S],
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await cache.getCachedDetails(5, "movie")).toBeNull();
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["[TmdbCacheSqlite] Failed to parse cached data for movie 5"]);
  });
});

describe("the metadata language", () => {
  it("purges nothing on a fresh French database, then keeps only what My List and progress show on a change", async () => {
    await db.execute("INSERT INTO watchlist (stream_id, tmdb_id, type, added_at) VALUES (1, 7, 'movie', 0)");
    await db.execute(
      "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, time_seconds, duration_seconds, updated_at) VALUES ('episode', 2, 8, 'x', 1, 2, 0)",
    );
    await cache.cacheMovieDetails(7, { title: "Orbit" });
    await cache.cacheSeriesDetails(8, { name: "Foundry" });
    await cache.cacheMovieDetails(9, { title: "Quiet" });
    await cache.cacheSeasonDetails(8, 1, { episodes: [] });
    await cache.cacheList("popular", []);

    expect(await cache.checkTmdbCacheLanguage("fr-FR")).toBe(false);
    expect((await cache.getTmdbCacheStats()).total).toBe(6); // the language marker is a list row
    expect(await cache.checkTmdbCacheLanguage("fr-FR")).toBe(false);

    expect(await cache.checkTmdbCacheLanguage("en-US")).toBe(true);
    expect(await db.select("SELECT tmdb_id, type, display_name, full_data FROM tmdb_details_cache ORDER BY tmdb_id")).toEqual([
      { tmdb_id: 7, type: "movie", display_name: "Orbit", full_data: "" },
      { tmdb_id: 8, type: "series", display_name: "Foundry", full_data: "" },
    ]);
    expect(await cache.getCachedDetails(7, "movie")).toBeNull();
    expect(await db.select("SELECT cache_key, data, ttl_seconds FROM cache_lists")).toEqual([
      { cache_key: "__tmdb_cache_language", data: "en-US", ttl_seconds: 0 },
    ]);
  });
});
