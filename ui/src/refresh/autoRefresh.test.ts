// @vitest-environment jsdom
// The refresh ladder on a fake clock: the 12-hour turn, the retries after 5,
// 15 and 60 minutes, the rate-limit pause, the busy recheck, the abort by a
// starting video; the run ids that only grow; the swap that installs a
// refreshed catalogue only at a calm moment and never under the player.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RefreshReport } from "../backend/refresh";
import { installFakeShell } from "../testing/fakeShell";

const meta = new Map<string, string>();
const calls: Array<{ runId: number; lists: string[] | null }> = [];
const aborts: number[] = [];
let nextReport: () => Promise<RefreshReport>;
const installed: unknown[] = [];

vi.mock("../backend/refresh", () => ({
  refreshCatalog: (args: { runId: number; lists: string[] | null }) => {
    calls.push({ runId: args.runId, lists: args.lists });
    return nextReport();
  },
  abortCatalogRefresh: async (runId: number) => {
    aborts.push(runId);
  },
}));
vi.mock("../database/SQLite", () => ({
  getMeta: async (k: string) => meta.get(k) ?? null,
  setMeta: async (k: string, v: string) => void meta.set(k, v),
  getDatabase: async () => ({
    execute: async (_sql: string, keys: string[]) => {
      for (const k of keys) meta.delete(k);
    },
  }),
  getDatabaseFileName: () => "zoqplayer_u.db",
  getOpenDatabase: () => ({}),
}));
vi.mock("../accounts/LocalSpace", () => ({ currentSpace: () => ({ kind: "guest", id: "space" }) }));
vi.mock("./Catalog", () => ({
  loadLightIndexes: async () => ({ marker: "new indexes" }),
  prepareCatalogInstall: async (indexes: unknown) => ({ indexes, dashboard: null }),
  installPreparedCatalog: (prepared: { indexes: unknown }, set: (ix: unknown) => void) => {
    installed.push(prepared.indexes);
    set(prepared.indexes);
  },
}));
vi.mock("../sync/progressRelinks", () => ({ sendProgressRelinks: async () => {} }));
vi.mock("../search/searchIndex", () => ({ updateSearchIndex: async () => "none" }));
vi.mock("../stores/Preferences", () => ({ getDnsProvider: () => "system" }));

const report = (status: RefreshReport["status"], extra: Partial<RefreshReport> = {}): RefreshReport => ({
  status,
  stopReason: null,
  retryAfterSec: null,
  lists: [],
  failedLists: [],
  progressRelinks: [],
  epgRelinked: 0,
  durationMs: 1,
  bytesDownloaded: 0,
  ...extra,
});

const MIN = 60_000;
const CREDS = { host: "http://panel.test", username: "u", password: "p" };

let ar: typeof import("./autoRefresh");
let activity: typeof import("../playback/PlaybackActivity");
let hooks: typeof import("../navigation/pageHooks");

beforeEach(async () => {
  vi.useFakeTimers({ now: Date.UTC(2026, 0, 10, 12) });
  vi.resetModules();
  meta.clear();
  calls.length = 0;
  aborts.length = 0;
  installed.length = 0;
  localStorage.clear();
  nextReport = async () => report("done");
  ar = await import("./autoRefresh");
  activity = await import("../playback/PlaybackActivity");
  hooks = await import("../navigation/pageHooks");
});
afterEach(async () => {
  activity.setPlaybackActive(false);
  await ar.stopAutoRefresh();
  ar.resetCatalogGate();
  vi.useRealTimers();
});

/** Advances the fake clock and lets the checks it starts settle. */
async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

describe("automatic refresh schedule", () => {
  it("refreshes 60 s after the start, then not again before 12 hours have passed", async () => {
    ar.startAutoRefresh(CREDS);
    await advance(59_000);
    expect(calls).toHaveLength(0);
    await advance(1_000);
    expect(calls).toHaveLength(1);
    expect(calls[0].lists).toBeNull();
    expect(meta.get("lastUpdate")).toBe(new Date(Date.now()).toISOString());
    expect(meta.get("lastProvider")).toBe(CREDS.host);
    // The hourly check at 12 h from the start is a minute short of 12 h since the refresh.
    await advance(12 * 60 * MIN - 60_000);
    expect(calls).toHaveLength(1);
    await advance(60 * MIN);
    expect(calls).toHaveLength(2);
  });

  it("retries the failed lists after 5, 15 then 60 minutes and gives up at the fourth failure until the next 12-hour turn", async () => {
    nextReport = async () => report("partial", { failedLists: ["movies"] });
    ar.startAutoRefresh(CREDS);
    await advance(60_000);
    expect(meta.get("catalog_retry_count")).toBe("1");
    expect(meta.get("catalog_retry_lists")).toBe('["movies"]');
    for (const [delay, count] of [
      [5, "2"],
      [15, "3"],
    ] as const) {
      await advance(delay * MIN - 2_000);
      const before = calls.length;
      await advance(3_000);
      expect(calls.length).toBe(before + 1);
      expect(calls.at(-1)!.lists).toEqual(["movies"]);
      expect(meta.get("catalog_retry_count")).toBe(count);
    }
    await advance(60 * MIN + 1_000);
    expect(calls).toHaveLength(4);
    expect(meta.has("catalog_retry_lists")).toBe(false);
    expect(meta.has("catalog_retry_count")).toBe(false);
    expect(meta.get("catalog_last_error")).toBe("partial");
    expect(meta.get("lastUpdate")).toBe(new Date(Date.now()).toISOString());
  });

  it("pauses at least an hour after a rate limit, and rechecks after 10 minutes when the base was busy", async () => {
    nextReport = async () => report("rate_limited", { retryAfterSec: 120 });
    ar.startAutoRefresh(CREDS);
    await advance(60_000);
    expect(Number(meta.get("catalog_retry_after"))).toBe(Date.now() + 60 * MIN);
    expect(meta.get("catalog_last_error")).toBe("rate_limited");
    await advance(59 * MIN);
    expect(calls).toHaveLength(1);

    meta.clear();
    nextReport = async () => report("busy");
    await ar.checkNow("test");
    expect(calls).toHaveLength(2);
    nextReport = async () => report("done");
    await advance(10 * MIN);
    expect(calls).toHaveLength(3);
    expect(meta.has("lastUpdate")).toBe(true);
  });

  it("aborts a refresh in flight by its run id when a video starts, and refreshes nothing while one plays", async () => {
    let finish!: (r: RefreshReport) => void;
    nextReport = () => new Promise((r) => (finish = r));
    ar.startAutoRefresh(CREDS);
    await advance(60_000);
    expect(calls).toHaveLength(1);
    activity.setPlaybackActive(true);
    expect(aborts).toEqual([calls[0].runId]);
    finish(report("aborted", { stopReason: "page" }));
    await advance(0);
    expect(meta.has("catalog_last_error")).toBe(false);
    await ar.checkNow("test");
    expect(calls).toHaveLength(1);
    activity.setPlaybackActive(false);
    nextReport = async () => report("done");
    await advance(5 * MIN);
    expect(calls).toHaveLength(2);
  });

  it("postpones the check by 10 minutes while the guide downloads", async () => {
    // The page's own guide service, its download held open by the back end.
    let finishGuide!: (reply: unknown) => void;
    installFakeShell({
      fetch_and_parse_epg: () => new Promise((r) => (finishGuide = r)),
      "plugin:event|listen": () => 1,
    });
    const guide = await import("../guide/guideService");
    guide.setGuideUrl("http://127.0.0.1:9/guide.xml");
    const download = guide.startGuideSync();
    await advance(0);
    expect(guide.isGuideSyncRunning()).toBe(true);
    ar.startAutoRefresh(CREDS);
    await advance(60_000);
    expect(calls).toHaveLength(0);
    finishGuide({ programs_count: 0, channels_count: 0, duration_ms: 1 });
    await download.catch(() => {});
    expect(guide.isGuideSyncRunning()).toBe(false);
    await advance(10 * MIN - 1_000);
    expect(calls).toHaveLength(0);
    await advance(1_000);
    expect(calls).toHaveLength(1);
  });

  it("never refreshes an M3U source, nor while turned off", async () => {
    ar.startAutoRefresh({ host: "m3u:list.test", username: "", password: "", m3u: { url: "http://list.test/a.m3u" } });
    await advance(2 * MIN);
    expect(calls).toHaveLength(0);
    meta.set("catalog_auto_refresh", "0");
    ar.startAutoRefresh(CREDS);
    await advance(2 * MIN);
    expect(calls).toHaveLength(0);
    await ar.setAutoRefreshEnabled(true);
    await advance(60_000);
    expect(calls).toHaveLength(1);
  });
});

describe("refresh run ids", () => {
  it("grow across a page reload and a clock stepped back", async () => {
    const first = ar.nextRunId();
    vi.setSystemTime(Date.now() - 3_600_000);
    vi.resetModules();
    const reloaded = await import("./autoRefresh");
    const second = reloaded.nextRunId();
    expect(second).toBe(first + 1);
    expect(reloaded.nextRunId()).toBe(first + 2);
  });
});

describe("catalogue swap", () => {
  it("prepares a newer catalogue off screen and installs it at a tab change, never under the player", async () => {
    const set = vi.fn();
    ar.registerIndexesSetter(set);
    ar.setInstalledCatalogSeq(3);
    meta.set("catalog_changes_seq", "4");
    expect(await ar.checkForNewCatalog()).toBe(true);
    await ar.waitForCatalogPreparation();
    expect(set).not.toHaveBeenCalled();

    activity.setPlaybackActive(true);
    hooks.notifyCalmMoment();
    await advance(0);
    expect(set).not.toHaveBeenCalled();
    activity.setPlaybackActive(false);
    await advance(20_000);
    await ar.waitForCatalogPreparation();

    hooks.notifyCalmMoment();
    await advance(0);
    expect(set).toHaveBeenCalledWith({ marker: "new indexes" });
    expect(ar.getInstalledCatalogSeq()).toBe(4);
    expect(ar.hasNewerCatalog()).toBe(false);
  });

  it("installs after 2 minutes without a gesture, and a prepared catalogue expires after 15 minutes", async () => {
    const set = vi.fn();
    ar.registerIndexesSetter(set);
    ar.setInstalledCatalogSeq(1);
    meta.set("catalog_changes_seq", "2");
    await ar.checkForNewCatalog();
    await ar.waitForCatalogPreparation();
    await advance(60_000);
    window.dispatchEvent(new KeyboardEvent("keydown"));
    await advance(105_000);
    expect(set).not.toHaveBeenCalled();
    await advance(30_000);
    expect(set).toHaveBeenCalledTimes(1);

    meta.set("catalog_changes_seq", "3");
    await ar.checkForNewCatalog();
    await ar.waitForCatalogPreparation();
    const keepBusy = setInterval(() => window.dispatchEvent(new KeyboardEvent("keydown")), 10_000);
    await advance(15 * MIN + 1_000);
    clearInterval(keepBusy);
    expect(set).toHaveBeenCalledTimes(1);
    // The expired preparation is redone at the next calm moment, then installed at the one after.
    hooks.notifyCalmMoment();
    await ar.waitForCatalogPreparation();
    hooks.notifyCalmMoment();
    await advance(0);
    expect(set).toHaveBeenCalledTimes(2);
  });
});
