// @vitest-environment jsdom
// The guide service on a real SQLite file (sqlite3 behind the fake bridge)
// with a fake clock: when automatic downloads start (the 48-hour horizon, the
// resync mark, three interrupted runs pausing them for a day), one download
// at a time with the account checked around it, what a stop or a failure
// leaves, and the three reads.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";

// Each statement runs the sqlite3 program: slow under a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

const NOW_MS = 1_800_000_000_000;
const NOW = NOW_MS / 1000;
const HOUR = 3600;

let temp: { file: string; remove(): void };
let fake: FakePlayer;
let db: import("../database/SQLite").DatabaseHandle;
let SQLite: typeof import("../database/SQLite");
let guide: typeof import("./guideService");
let now: number;
let fetches: Array<{ resolve(v: unknown): void; reject(e: unknown): void; args: Record<string, unknown> }>;

/** A fresh start of the program on the same database file. */
async function startProgram() {
  vi.resetModules();
  SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("guide");
  db = await SQLite.getDatabase();
  guide = await import("./guideService");
  guide.setGuideClockForTest(() => now);
  guide.setGuideUrl("http://127.0.0.1:9/guide.xml.gz");
  const prefs = await import("../stores/Preferences");
  prefs.preferencesStore.setState(new Map([["epg_enabled", "true"]]));
}

beforeEach(async () => {
  now = NOW_MS;
  temp = temporaryDatabaseFile();
  fake = installFakePlayer({ databaseFile: temp.file });
  fetches = [];
  fake.handlers.fetch_and_parse_epg = (args) => new Promise((resolve, reject) => fetches.push({ resolve, reject, args }));
  fake.handlers.abort_epg_sync = () => null;
  fake.handlers.cancel_epg_abort = () => null;
  await startProgram();
});

afterEach(() => temp.remove());

const settle = () => new Promise((r) => setTimeout(r, 30));
async function meta(key: string): Promise<string | null> {
  const rows = await db.select<{ value: string }>("SELECT value FROM meta WHERE key = ?", [key]);
  return rows[0]?.value ?? null;
}
const setMeta = (key: string, value: string) => db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", [key, value]);
const program = (channel: string, start: number, stop: number, title = `${channel}@${start}`, description: string | null = null) =>
  db.execute("INSERT INTO epg_programs (channel_id, title, start_ts, stop_ts, description) VALUES (?, ?, ?, ?, ?)", [
    channel,
    title,
    start,
    stop,
    description,
  ]);
const count = async (table: string) => Number((await db.select<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0].n);

describe("automatic download", () => {
  it.each([
    { guideEndsIn: 47 * HOUR, resync: null, starts: true },
    { guideEndsIn: 49 * HOUR, resync: null, starts: false },
    { guideEndsIn: 49 * HOUR, resync: "1", starts: true },
    { guideEndsIn: null, resync: null, starts: true },
  ])("guide ending in $guideEndsIn s, resync mark $resync: starts $starts", async ({ guideEndsIn, resync, starts }) => {
    await setMeta("epg_sync_status", "complete");
    if (guideEndsIn !== null) await program("a", NOW, NOW + guideEndsIn);
    if (resync) await setMeta("epg_needs_resync", resync);
    await guide.autoSyncGuide();
    await settle();
    expect(fetches.length).toBe(starts ? 1 : 0);
    if (starts) expect(fetches[0].args).toMatchObject({ epgUrl: "http://127.0.0.1:9/guide.xml.gz", dbName: "zoqplayer_guide.db" });
  });

  it("does nothing with the guide off", async () => {
    const prefs = await import("../stores/Preferences");
    prefs.preferencesStore.setState(new Map());
    await guide.autoSyncGuide();
    await settle();
    expect(fetches).toHaveLength(0);
  });

  it("pauses for 24 hours after three runs closed mid-download, then tries again", async () => {
    await program("a", NOW, NOW + HOUR); // the guide ends soon: a download is due every time
    for (let run = 1; run <= 3; run++) {
      await guide.autoSyncGuide();
      await settle();
      await startProgram(); // the program closes while the download runs
    }
    expect(fetches).toHaveLength(3);
    await guide.autoSyncGuide(); // the sign-in after the third closing
    await settle();
    expect(fetches).toHaveLength(3);
    expect(await meta("epg_sync_status")).toBe("paused");
    expect(await meta("epg_sync_interrupted")).toBe("3");
    expect(Number(await meta("epg_auto_sync_paused_until"))).toBe(NOW_MS + 24 * HOUR * 1000);

    now = NOW_MS + 23 * HOUR * 1000;
    await guide.autoSyncGuide();
    await settle();
    expect(fetches).toHaveLength(3);

    now = NOW_MS + 25 * HOUR * 1000;
    await guide.autoSyncGuide();
    await settle();
    expect(fetches).toHaveLength(4);
  }, 30_000);
});

describe("a download", () => {
  it("runs one at a time and, on success, tells the page the guide changed", async () => {
    const updated = vi.fn();
    window.addEventListener("epgUpdated", updated);
    const first = guide.startGuideSync();
    await expect(guide.startGuideSync()).rejects.toThrow("[EPG] Sync already in progress");
    await settle();
    expect(await meta("epg_sync_status")).toBe("syncing");
    expect(guide.isGuideSyncRunning()).toBe(true);
    fetches[0].resolve({ programs_count: 12, channels_count: 3, duration_ms: 40 });
    await expect(first).resolves.toEqual({ programsCount: 12, channelsCount: 3, durationMs: 40 });
    expect(updated).toHaveBeenCalledTimes(1);
    expect(guide.isGuideSyncRunning()).toBe(false);
    window.removeEventListener("epgUpdated", updated);
  });

  it("keeps the old guide and notes the error when it fails", async () => {
    await program("a", NOW, NOW + HOUR);
    const run = guide.startGuideSync();
    await settle();
    fetches[0].reject("HTTP 503");
    await expect(run).rejects.toThrow("HTTP 503");
    expect(await meta("epg_sync_status")).toBe("error");
    expect(await count("epg_programs")).toBe(1);
  });

  it("removes the whole guide when the user stops it", async () => {
    await program("a", NOW, NOW + HOUR);
    await db.execute("INSERT INTO epg_channels (id, display_name) VALUES ('a', 'A')");
    await setMeta("last_epg_sync", "1");
    const run = guide.startGuideSync();
    await settle();
    guide.abortGuideSync();
    expect(fake.calls.some((c) => c.cmd === "abort_epg_sync")).toBe(true);
    fetches[0].reject("EPG sync aborted");
    await expect(run).rejects.toThrow("EPG sync aborted");
    expect([await count("epg_programs"), await count("epg_channels")]).toEqual([0, 0]);
    expect([await meta("epg_sync_status"), await meta("last_epg_sync")]).toEqual([null, null]);
  });

  it("writes nothing for an account that signed out meanwhile", async () => {
    const run = guide.startGuideSync();
    await settle();
    guide.discardGuideSync();
    SQLite.setDatabaseName("someone-else");
    fetches[0].reject("EPG sync aborted");
    await expect(run).rejects.toThrow("EPG sync aborted");
    expect(await meta("epg_sync_status")).toBe("syncing");
  });

  it("fails at once without a signed-in account", async () => {
    SQLite.resetDatabaseName();
    await expect(guide.startGuideSync()).rejects.toThrow("[EPG] No database name — user not logged in");
    expect(fetches).toHaveLength(0);
  });
});

describe("reads", () => {
  it("gives the programme on air, a day's programmes and now/next", async () => {
    const day = Math.floor(NOW / 86400) * 86400;
    await program("a", NOW - HOUR, NOW + HOUR, "News", "The day's news");
    await program("a", NOW + HOUR, NOW + 2 * HOUR, "Film");
    await program("a", day - HOUR, day + 60, "Late show"); // overlaps the day start
    await program("a", day + 86400, day + 86400 + HOUR, "Tomorrow");
    const ids = ["a", ...Array.from({ length: 600 }, (_, i) => `x${i}`), "b"];
    await program("b", NOW - 60, NOW + 60, "Quiz");

    const nowOn = await guide.getNowPrograms(ids);
    expect([...nowOn.keys()].sort()).toEqual(["a", "b"]);
    expect(nowOn.get("a")).toEqual({ title: "News", startTs: NOW - HOUR, stopTs: NOW + HOUR, progress: 50 });

    const days = await guide.getProgramsForDay(["a"], day);
    expect(days.get("a")!.map((p) => p.title)).toEqual(["Late show", "News", "Film"]);

    const nn = await guide.getNowAndNext("a");
    expect(nn.now).toMatchObject({ title: "News", description: "The day's news", progress: 50 });
    expect(nn.next).toEqual({ title: "Film", startTs: NOW + HOUR, stopTs: NOW + 2 * HOUR, progress: 0 });
    expect(await guide.getNowAndNext("")).toEqual({ now: null, next: null });
  });

  it.each([
    [100, 200, 150, 50],
    [100, 200, 50, 0],
    [100, 200, 300, 100],
    [200, 200, 200, 0],
  ])("progress of %i..%i at %i is %i", (start, stop, at, pct) => expect(guide.programProgress(start, stop, at)).toBe(pct));
});
