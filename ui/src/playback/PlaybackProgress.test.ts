// Positions on a real SQLite file (through the sqlite3 program behind the
// fake bridge): the final-save rules, the row cap and the continue-watching
// list built from the rows.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import type { PlaybackRow } from "./PlaybackProgress";

// Every statement runs the sqlite3 program; a test makes dozens of them,
// which takes seconds on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

type Progress = typeof import("./PlaybackProgress");
let progress: Progress;
let smart: typeof import("./SmartContinue");
let db: import("../database/SQLite").DatabaseHandle;
let temp: { file: string; remove(): void };
let pushed: Array<{ row: PlaybackRow; at: number }>;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(1_000_000_000);
  temp = temporaryDatabaseFile();
  installFakePlayer({ databaseFile: temp.file });
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("test");
  db = await SQLite.getDatabase();
  progress = await import("./PlaybackProgress");
  smart = await import("./SmartContinue");
  pushed = [];
});

afterEach(() => {
  progress.installPlaybackCloud(null);
  vi.useRealTimers();
  temp.remove();
});

const film = (streamId: number, extra: Partial<import("./PlaybackProgress").StartRecord> = {}) => ({
  streamId,
  contentType: "movie" as const,
  title: `Film ${streamId}`,
  titleFromTmdb: false,
  posterUrl: "http://img.test/p.jpg",
  ...extra,
});

async function row(streamId: number) {
  const rows = await db.select<{ time_seconds: number; updated_at: number; poster_url: string | null }>(
    "SELECT time_seconds, updated_at, poster_url FROM playback_progress WHERE stream_id = ?",
    [streamId],
  );
  return rows[0] ?? null;
}

async function watch(
  start: ReturnType<typeof film>,
  time: number,
  duration: number,
  next: import("./PlaybackProgress").NextEpisodeInfo | null = null,
) {
  await progress.startPlayback(start);
  await progress.finalizePlayback({ streamId: start.streamId, timeSeconds: time, durationSeconds: duration, nextEpisode: next });
}

describe("the final save", () => {
  it("a viewing under 2 % gives back the earlier position, and pushes it again only when the hosted copy is newer", async () => {
    await watch(film(1), 400, 1000);
    const earlier = await row(1);
    vi.setSystemTime(2_000_000_000);
    await watch(film(1), 10, 1000);
    expect(await row(1)).toEqual(earlier);

    progress.installPlaybackCloud({
      push: (r, at) => pushed.push({ row: r, at }),
      remove: () => {},
      baselineTime: async () => earlier!.updated_at + 1,
    });
    vi.setSystemTime(3_000_000_000);
    await watch(film(1), 10, 1000);
    expect(await row(1)).toMatchObject({ time_seconds: 400, updated_at: 3_000_000_000 });
    expect(pushed.map((p) => [p.row.time_seconds, p.at])).toEqual([[400, 3_000_000_000]]);
  });

  it("a new title stopped under 2 % leaves no row", async () => {
    await watch(film(2), 5, 1000);
    expect(await row(2)).toBeNull();
  });

  it("a finished film keeps its position, loses its poster and leaves the list", async () => {
    await watch(film(3), 970, 1000);
    expect(await row(3)).toMatchObject({ time_seconds: 970, poster_url: null });
    expect(await smart.getContinueWatching()).toEqual([]);
  });

  it("keeps the 500 most recently updated rows", async () => {
    await db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) INSERT INTO playback_progress (content_type, stream_id, title, time_seconds, duration_seconds, updated_at) SELECT 'movie', 1000 + i, 'old', 100, 1000, i FROM n",
    );
    await watch(film(7), 500, 1000);
    const count = await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM playback_progress");
    expect(count[0].n).toBe(500);
    expect(await row(1001)).toBeNull();
    expect(await row(1002)).not.toBeNull();
    expect(await row(7)).not.toBeNull();
  });
});

describe("the continue-watching list", () => {
  const episode = (streamId: number, seriesId: number, title: string) =>
    film(streamId, { contentType: "episode", seriesId, seasonNumber: 1, episodeNumber: streamId % 100, title });

  it("offers the next episode of a finished one, once per series, newest first", async () => {
    await watch(film(10), 300, 1000);
    vi.setSystemTime(1_100_000_000);
    await watch(episode(201, 20, "Show S01E01"), 970, 1000, { episodeId: "202", seasonNumber: 1, episodeNumber: 2 });
    vi.setSystemTime(1_200_000_000);
    await watch(episode(301, 30, "Other S01E01"), 300, 1000);
    vi.setSystemTime(1_300_000_000);
    await watch(episode(302, 30, "Other S01E02"), 500, 1000);

    const list = await smart.getContinueWatching();
    expect(list.map((e) => [e.id, e.type, e.progress])).toEqual([
      [302, "series", 50],
      [202, "series", 0],
      [10, "movie", 30],
    ]);
    expect(list[1].episodeInfo).toEqual({ seasonNumber: 1, episodeNumber: 2, episodeId: "202", isNextEpisode: true });
    expect(list[1].timeSeconds).toBe(0);
  });

  it("shows the cached metadata poster from the configured image address, else the row's own", async () => {
    (await import("../metadata/TMDB")).configureTmdb({ imageBase: "http://127.0.0.1:9/images" });
    await watch(film(11, { tmdbId: 500 }), 300, 1000);
    vi.setSystemTime(1_100_000_000);
    await watch(film(12, { tmdbId: 600 }), 300, 1000);
    await db.execute(
      "INSERT INTO tmdb_details_cache (tmdb_id, type, display_name, poster_path, full_data, cached_at, ttl_seconds) VALUES (500, 'movie', 'Cached name', '/p500.jpg', '{}', 0, 604800)",
    );
    const list = await smart.getContinueWatching();
    expect(list.map((e) => [e.id, e.title, e.image])).toEqual([
      [12, "Film 12", "http://img.test/p.jpg"],
      [11, "Cached name", "http://127.0.0.1:9/images/w342/p500.jpg"],
    ]);
  });

  it("drops a finished episode whose next episode id is not a number", async () => {
    await watch(episode(401, 40, "Show S01E01"), 970, 1000, { episodeId: "x12", seasonNumber: 1, episodeNumber: 2 });
    expect(await smart.getContinueWatching()).toEqual([]);
  });
});

describe("the readers and clearings by TMDB id, kind and entry", () => {
  // stream id, kind, TMDB id, series id, time, updated at
  const fixture: Array<[number, string, number | null, number | null, number, number]> = [
    [1, "movie", 10, null, 100, 1],
    [2, "movie", 10, null, 250, 2],
    [3, "movie", 0, null, 300, 3],
    [4, "episode", 10, 40, 400, 4],
    [5, "episode", 50, 40, 500, 5],
    [6, "episode", null, 40, 600, 6],
    [7, "episode", 0, 40, 700, 9],
    [8, "episode", null, 41, 800, 6],
  ];
  beforeEach(async () => {
    await db.execute(
      `INSERT INTO playback_progress (content_type, stream_id, tmdb_id, series_id, title, time_seconds, duration_seconds, updated_at) VALUES ${fixture
        .map(() => "(?, ?, ?, ?, 't', ?, 1000, ?)")
        .join(", ")}`,
      fixture.flatMap(([s, ct, tmdb, series, t, u]) => [ct, s, tmdb, series, t, u]),
    );
  });
  const left = async () =>
    (await db.select<{ s: number }>("SELECT stream_id AS s FROM playback_progress ORDER BY stream_id")).map((r) => r.s);

  it("reads each film TMDB id's newest row, ignoring episodes and ids not above 0", async () => {
    const map = await progress.getProgressByTmdbIds([10, 50, 0, -3, 99]);
    expect([...map.entries()]).toEqual([[10, { timeSeconds: 250, durationSeconds: 1000, progressPercent: 25 }]]);
    expect((await progress.getProgressByTmdbIds([0, -1])).size).toBe(0);
  });

  it("clears one kind with one event and the hosted deletions", async () => {
    const removed: number[] = [];
    progress.installPlaybackCloud({ push: () => {}, remove: (id) => removed.push(id), baselineTime: async () => null });
    const events = vi.fn();
    const target = new EventTarget();
    target.addEventListener(progress.PROGRESS_EVENT, events);
    vi.stubGlobal("window", target);
    expect(await progress.clearProgressByType("movie")).toBe(3);
    vi.unstubAllGlobals();
    expect(events).toHaveBeenCalledTimes(1);
    expect(removed.sort()).toEqual([1, 2, 3]);
    expect(await left()).toEqual([4, 5, 6, 7, 8]);
    expect(await progress.clearProgressByType("movie")).toBe(0);
  });

  const entry = (e: Partial<import("./SmartContinue").ContinueWatchingEntry>) =>
    ({
      id: 0,
      type: "movie",
      title: "t",
      image: "",
      progress: 0,
      lastWatched: 0,
      tmdbId: 0,
      timeSeconds: 0,
      ...e,
    }) as import("./SmartContinue").ContinueWatchingEntry;

  it.each([
    ["a film by its stream id", entry({ id: 3 }), 1, [1, 2, 4, 5, 6, 7, 8]],
    ["a film by its stream id or TMDB id", entry({ id: 3, tmdbId: 10 }), 3, [4, 5, 6, 7, 8]],
    ["a series without a TMDB id", entry({ id: 4, type: "series", seriesId: 40, lastWatched: 9 }), 0, [1, 2, 3, 4, 5, 6, 7, 8]],
    ["a series by its TMDB id alone", entry({ id: 4, type: "series", tmdbId: 10 }), 1, [1, 2, 3, 5, 6, 7, 8]],
    [
      "a series with its untagged episodes watched no later than the entry",
      entry({ id: 4, type: "series", tmdbId: 10, seriesId: 40, lastWatched: 6 }),
      2,
      [1, 2, 3, 5, 7, 8],
    ],
  ])("removes the rows behind an unavailable entry: %s", async (_name, e, count, rest) => {
    expect(await progress.clearUnavailableResume(e)).toBe(count);
    expect(await left()).toEqual(rest);
  });
});
