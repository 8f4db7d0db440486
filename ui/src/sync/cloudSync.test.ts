// The synchronisation on one device: a real SQLite file for the account
// database and the hosted stand-in on 127.0.0.1 (a real database with the
// hosted tables' unique keys and size checks). The three-way comparison's
// guards on a table of cases; My List placement through a cycle of swapped
// numbers and a title with two rows; a full exchange that pushes a device's
// data and pulls it back into an emptied one.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import { startStandIns } from "../testing/hostedStandIn.js";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 120_000 });
vi.mock("../accounts/hostedClient", () => ({ hostedClient: () => null }));

type Stand = Awaited<ReturnType<typeof startStandIns>>;
let stand: Stand;
let sb: { from(t: string): any }; // eslint-disable-line @typescript-eslint/no-explicit-any
let user: string;
let temp: { file: string; remove(): void };
let sync: typeof import("./cloudSync");
let core: typeof import("./syncCore");
let db: import("../database/SQLite").DatabaseHandle;

beforeAll(async () => {
  stand = await startStandIns();
  // The helper also answers the signed-in client of the stand-in and its user.
  const signed = (await stand.confirmedUser("sync")) as unknown as { sb: typeof sb; user: { id: string } };
  sb = signed.sb;
  user = signed.user.id;
  temp = temporaryDatabaseFile();
  installFakePlayer({ databaseFile: temp.file });
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName(user);
  db = await SQLite.getDatabase();
  core = await import("./syncCore");
  sync = await import("./cloudSync");
  core.setCloudClient(() => sb as never);
  core.setSyncUser(user);
});
afterAll(async () => {
  temp?.remove();
  await stand?.stop();
});
/** An empty cloud and an empty device without baselines. */
async function fresh(): Promise<void> {
  expect(await sync.purgeCloudData()).toEqual([]);
  for (const t of ["watchlist", "playback_progress", "live_tv_favorites", "hidden_categories"]) await db.execute(`DELETE FROM ${t}`);
  await db.execute("DELETE FROM meta WHERE key LIKE 'sync_baseline:%'");
  core.invalidateBaselines();
}

const cloudList = async () =>
  ((await sb.from("user_watchlist").select("stream_id,tmdb_id").eq("user_id", user).order("stream_id")).data ?? []) as Array<{
    stream_id: number;
    tmdb_id: number;
  }>;

describe("three-way comparison", () => {
  const set = (n: number, from = 0) => new Set(Array.from({ length: n }, (_, i) => `k${from + i}`));
  const base = (n: number) => new Map([...set(n)].map((k) => [k, 0]));
  it.each([
    // local, cloud, baseline → pushed, pulled, deleted here, deleted in the cloud
    ["a new device pulls everything", set(0), set(5), base(0), [0, 5, 0, 0]],
    ["an empty cloud gets 10 known items back instead of erasing them", set(10), set(0), base(10), [10, 0, 0, 0]],
    ["an empty cloud may remove 3 known items", set(3), set(0), base(3), [0, 0, 3, 0]],
    ["a device that lost 8 of 10 pulls them back", set(2), set(10), base(10), [0, 8, 0, 0]],
    ["a device that removed 2 of 10 removes them in the cloud", set(8), set(10), base(10), [0, 0, 0, 2]],
  ] as const)("%s", (_name, local, cloud, baseline, [push, pull, here, there]) => {
    const d = core.diffKeys(local, cloud, baseline);
    expect([d.toPush.length, d.toPull.length, d.removedInCloud.length, d.removedLocally.length]).toEqual([push, pull, here, there]);
  });
});

describe("My List placement", () => {
  beforeEach(fresh);
  const insert = (rows: Array<[number, number, string?]>) =>
    sb.from("user_watchlist").insert(
      rows.map(([stream, tmdb, added]) => ({
        user_id: user,
        tmdb_id: tmdb,
        media_type: "movie",
        stream_id: stream,
        ...(added ? { added_at: added } : {}),
      })),
    );

  it("places three titles that rotate their numbers and loses none", async () => {
    expect(
      (
        await insert([
          [1, 11],
          [2, 22],
          [3, 33],
        ])
      ).error,
    ).toBeNull();
    const items = [
      [2, 11],
      [3, 22],
      [1, 33],
    ].map(([stream_id, tmdb_id]) => ({ tmdb_id, stream_id, media_type: "movie" as const, provider_hash: null }));
    expect(await sync.placeWatchlistTitles(user, items)).toBe(3);
    expect(await cloudList()).toEqual([
      { stream_id: 1, tmdb_id: 33 },
      { stream_id: 2, tmdb_id: 11 },
      { stream_id: 3, tmdb_id: 22 },
    ]);
  });

  it("keeps the earliest of a title's two rows when its number is free", async () => {
    expect(
      (
        await insert([
          [5, 11, "2024-01-02T00:00:00Z"],
          [6, 11, "2024-01-01T00:00:00Z"],
        ])
      ).error,
    ).toBeNull();
    expect(await sync.placeWatchlistTitles(user, [{ tmdb_id: 11, stream_id: 9, media_type: "movie", provider_hash: null }])).toBe(1);
    const rows = (await sb.from("user_watchlist").select("stream_id,added_at").eq("user_id", user)).data;
    expect(rows).toHaveLength(1);
    expect(rows[0].stream_id).toBe(9);
    expect(Date.parse(rows[0].added_at)).toBe(Date.parse("2024-01-01T00:00:00Z"));
  });
});

describe("a full exchange", () => {
  beforeEach(fresh);
  it("pushes a device's data and pulls it back into the emptied device; a later run moves nothing", async () => {
    await db.execute(
      "INSERT INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at) VALUES (101, 11, 'movie', 1, 1), (102, 0, 'series', 2, 2)",
    );
    await db.execute(
      "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, time_seconds, duration_seconds, updated_at) VALUES ('movie', 501, 0, ?, 60, 5400, 1700000000000)",
      ["Ω".repeat(600)],
    );
    await db.execute("INSERT INTO hidden_categories (category_id, type) VALUES ('12', 'movie')");
    await db.execute("INSERT INTO live_tv_favorites (stream_id, added_at) VALUES (7, 1)");
    const first = await sync.syncOnLogin(user);
    await sync.waitForLoginSync();
    expect(first.errors).toEqual([]);
    expect(first.pushed).toMatchObject({ watchlist: 2, playback: 1, liveTv: 1, hiddenCategories: 1 });
    const [pos] = (await sb.from("user_playback_progress").select("title").eq("user_id", user)).data;
    expect([...pos.title]).toHaveLength(500);

    for (const t of ["watchlist", "playback_progress", "live_tv_favorites", "hidden_categories"]) await db.execute(`DELETE FROM ${t}`);
    await db.execute("DELETE FROM meta WHERE key LIKE 'sync_baseline:%'");
    core.invalidateBaselines();
    const back = await sync.resyncAll(user);
    expect(back.errors).toEqual([]);
    expect(back.pulled).toMatchObject({ watchlist: 2, playback: 1, liveTv: 1, hiddenCategories: 1 });
    expect(await db.select("SELECT stream_id, tmdb_id, type FROM watchlist ORDER BY stream_id")).toEqual([
      { stream_id: 101, tmdb_id: 11, type: "movie" },
      { stream_id: 102, tmdb_id: 0, type: "series" },
    ]);
    const again = await sync.resyncAll(user);
    expect([again.pushed.watchlist, again.pulled.watchlist, again.pushed.playback, again.pulled.playback]).toEqual([0, 0, 0, 0]);
  });
});

describe("a large pull", () => {
  beforeEach(fresh);
  it("writes every position of a pull larger than one local statement holds", async () => {
    const rows = Array.from({ length: 4100 }, (_, i) => ({
      user_id: user,
      stream_id: 1 + i,
      content_type: "movie",
      tmdb_id: 0,
      title: `Film ${i}`,
      time_seconds: 60 + i,
      duration_seconds: 5400,
      updated_at: "2024-01-01T00:00:00Z",
    }));
    for (let i = 0; i < rows.length; i += 1000)
      expect((await sb.from("user_playback_progress").insert(rows.slice(i, i + 1000))).error).toBeNull();
    const result = await sync.resyncAll(user);
    expect(result.errors).toEqual([]);
    expect(result.pulled.playback).toBe(4100);
    expect(
      await db.select("SELECT COUNT(*) AS n, MIN(stream_id) AS lo, MAX(stream_id) AS hi, SUM(time_seconds) AS t FROM playback_progress"),
    ).toEqual([{ n: 4100, lo: 1, hi: 4100, t: 4100 * 60 + (4099 * 4100) / 2 }]);
    expect(await db.select("SELECT title, time_seconds, updated_at FROM playback_progress WHERE stream_id = 4100")).toEqual([
      { title: "Film 4099", time_seconds: 4159, updated_at: Date.parse("2024-01-01T00:00:00Z") },
    ]);
  });
});
