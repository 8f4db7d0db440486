// The programme guide as the page drives it. The back end downloads, parses
// and links the XMLTV guide into the account database; this module decides
// when a download runs (one at a time), checks that the account is still the
// same before and after it, keeps the state of the last downloads in `meta`
// so that downloads that keep being interrupted stop being retried for a day,
// tells the page when the guide changed ("epgUpdated"), and reads the
// programmes for the channel cards, the guide grid and the player.
import { abortEpgSync, cancelEpgAbort, fetchAndParseEpg, listenEpgProgress, type EpgProgress } from "../backend/guide";
import { EPG_GUIDE_URL } from "../config/liveConfig";
import { getDatabase, getDatabaseFileName, refreshConnection } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { devLog } from "../stores/devLog";
import { getDnsProvider, getEpgEnabled } from "../stores/Preferences";

const log = createLogger("EPG");

export const EPG_UPDATED_EVENT = "epgUpdated";
export const MAX_INTERRUPTED_SYNCS = 3;
export const AUTO_SYNC_PAUSE_MS = 24 * 3600 * 1000;
export const GUIDE_HORIZON_S = 172800;
export const DAY_S = 86400;
const BATCH = 500;

export const SYNC_ALREADY_RUNNING = "[EPG] Sync already in progress";
export const NO_DATABASE = "[EPG] No database name — user not logged in";
export const ACCOUNT_CHANGED = "[EPG] Account changed before the sync started";
export const ABORTED_BY_USER = "EPG sync aborted by user";
export const NO_GUIDE_ADDRESS = "[EPG] No guide address configured";

export interface GuideSyncResult {
  programsCount: number;
  channelsCount: number;
  durationMs: number;
}
export interface NowProgram {
  title: string;
  startTs: number;
  stopTs: number;
  progress: number;
}
export interface DayProgram {
  channelId: string;
  title: string;
  startTs: number;
  stopTs: number;
}
export interface NowNextProgram extends NowProgram {
  description?: string;
}

// ---- the clock, replaceable in tests ----
let clock: () => number = () => Date.now();
export function setGuideClockForTest(next: (() => number) | null): void {
  clock = next ?? (() => Date.now());
}
const nowSeconds = () => Math.floor(clock() / 1000);

// ---- module state ----
let running = false;
let stoppedByUser = false;
let discarded = false;
let current: Promise<unknown> | null = null;
let guideUrl = EPG_GUIDE_URL;

/** Test and harness hook: the guide address the downloads use. */
export function setGuideUrl(url: string): void {
  guideUrl = url;
}

const dispatchUpdated = () => window.dispatchEvent(new Event(EPG_UPDATED_EVENT));

async function writeMeta(key: string, value: string): Promise<void> {
  const db = await getDatabase();
  await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", [key, value]);
}
async function readMeta(key: string): Promise<string | null> {
  const db = await getDatabase();
  const rows = await db.select<{ value: string }>("SELECT value FROM meta WHERE key = ?", [key]);
  return rows.length ? String(rows[0].value) : null;
}
const numberOr0 = (v: string | null): number => {
  const n = Number(v);
  return v !== null && v.trim() !== "" && Number.isFinite(n) ? n : 0;
};

export function programProgress(start: number, stop: number, now: number): number {
  if (stop <= start) return 0;
  return Math.min(100, Math.max(0, Math.round(((now - start) / (stop - start)) * 100)));
}

/** Starts a download; only one runs at a time. */
export function startGuideSync(onProgress?: (p: EpgProgress) => void): Promise<GuideSyncResult> {
  if (running) return Promise.reject(new Error(SYNC_ALREADY_RUNNING));
  running = true;
  stoppedByUser = false;
  discarded = false;
  const run = runSync(onProgress);
  current = run.catch(() => {});
  return run;
}

async function runSync(onProgress?: (p: EpgProgress) => void): Promise<GuideSyncResult> {
  const dbName = getDatabaseFileName();
  const sameAccount = () => dbName !== null && getDatabaseFileName() === dbName;
  let unlisten: (() => void) | null = null;
  try {
    if (onProgress) unlisten = await listenEpgProgress(onProgress).catch(() => null);
    if (!dbName) throw new Error(NO_DATABASE);
    if (!sameAccount()) throw new Error(ACCOUNT_CHANGED);
    if (!guideUrl) throw new Error(NO_GUIDE_ADDRESS);
    await writeMeta("epg_sync_status", "syncing");
    if (stoppedByUser) throw new Error(ABORTED_BY_USER);
    const reply = await fetchAndParseEpg(guideUrl, dbName, getDnsProvider());
    const durationMs = Number(reply?.duration_ms ?? 0);
    if (!sameAccount()) return { programsCount: 0, channelsCount: 0, durationMs };
    if (stoppedByUser && !discarded) {
      await clearGuideData();
      return { programsCount: 0, channelsCount: 0, durationMs };
    }
    await refreshConnection();
    dispatchUpdated();
    void purgeEndedPrograms().catch(() => {});
    return { programsCount: Number(reply.programs_count), channelsCount: Number(reply.channels_count), durationMs };
  } catch (err) {
    if (dbName && sameAccount() && !discarded) {
      try {
        if (stoppedByUser) await clearGuideData();
        else await writeMeta("epg_sync_status", "error");
      } catch {
        // the failure of the download itself is what the caller hears
      }
    }
    throw err;
  } finally {
    unlisten?.();
    running = false;
  }
}

export const isGuideSyncRunning = (): boolean => running;

export type GuideProgress = EpgProgress;

/** Follows the progress of any download, an automatic one included, until the returned stop is called. */
export function listenGuideProgress(handler: (p: GuideProgress) => void): Promise<() => void> {
  return listenEpgProgress(handler);
}

/** Settles when the running download ends; never rejects. */
export function waitForGuideSync(): Promise<void> {
  return running && current ? current.then(() => {}) : Promise.resolve();
}

/** Stops the running download at the user's request: the guide is then removed. */
export function abortGuideSync(): void {
  if (!running) return;
  stoppedByUser = true;
  void abortEpgSync().catch((err) => log.warn("abort_epg_sync failed:", err));
}

/** Stops the running download of a session that is gone: nothing more is written for it. */
export function discardGuideSync(): void {
  if (!running) return;
  stoppedByUser = true;
  discarded = true;
  void abortEpgSync().catch((err) => log.warn("abort_epg_sync failed:", err));
}

/** Takes back a stop while the stopped download is still finishing. */
export function cancelGuideAbort(): void {
  stoppedByUser = false;
  discarded = false;
  void cancelEpgAbort().catch((err) => log.warn("cancel_epg_abort failed:", err));
}

/** Starts a download when the guide is on and one is due; every failure is ignored. */
export async function autoSyncGuide(): Promise<void> {
  try {
    if (!getEpgEnabled()) return;
    if (running) await waitForGuideSync();
    const status = await readMeta("epg_sync_status");
    const interrupted = numberOr0(await readMeta("epg_sync_interrupted"));
    const pausedUntil = numberOr0(await readMeta("epg_auto_sync_paused_until"));
    const now = clock();
    if (status !== "complete" && now < pausedUntil) {
      devLog("epg", "Synchro automatique en pause : les dernieres synchros se sont interrompues");
      return;
    }
    if (status === "syncing") {
      const count = interrupted + 1;
      await writeMeta("epg_sync_interrupted", String(count));
      if (count >= MAX_INTERRUPTED_SYNCS) {
        await writeMeta("epg_auto_sync_paused_until", String(now + AUTO_SYNC_PAUSE_MS));
        await writeMeta("epg_sync_status", "paused");
        devLog("epg", `Synchro automatique mise en pause apres ${count} synchros interrompues`);
        return;
      }
      startGuideSync().catch(() => {});
      return;
    }
    if (interrupted > 0 && status !== "paused") await writeMeta("epg_sync_interrupted", "0");
    if ((await readMeta("epg_needs_resync")) === "1") {
      startGuideSync().catch(() => {});
      return;
    }
    const db = await getDatabase();
    const rows = await db.select<{ last: number | null }>("SELECT MAX(stop_ts) AS last FROM epg_programs");
    const last = rows[0]?.last;
    if (last === null || last === undefined || Number(last) < nowSeconds() + GUIDE_HORIZON_S) startGuideSync().catch(() => {});
  } catch {
    // automatic downloads are best effort
  }
}

export async function purgeEndedPrograms(): Promise<void> {
  const db = await getDatabase();
  await db.execute("DELETE FROM epg_programs WHERE stop_ts < ?", [nowSeconds()]);
}

export async function clearGuideData(): Promise<void> {
  const db = await getDatabase();
  await db.execute("DELETE FROM epg_programs");
  await db.execute("DELETE FROM epg_channels");
  await db.execute(
    "DELETE FROM meta WHERE key IN ('last_epg_sync', 'epg_sync_status', 'epg_sync_interrupted', 'epg_auto_sync_paused_until')",
  );
  dispatchUpdated();
}

function batches(ids: readonly string[]): string[][] {
  const out: string[][] = [];
  for (let i = 0; i < ids.length; i += BATCH) out.push(ids.slice(i, i + BATCH));
  return out;
}
const marks = (n: number) => Array(n).fill("?").join(", ");

type ProgramRow = { channel_id: string; title: string; start_ts: number; stop_ts: number; description?: string | null };

export async function getNowPrograms(ids: readonly string[]): Promise<Map<string, NowProgram>> {
  const out = new Map<string, NowProgram>();
  if (ids.length === 0) return out;
  const now = nowSeconds();
  try {
    const db = await getDatabase();
    for (const batch of batches(ids)) {
      const rows = await db.select<ProgramRow>(
        `SELECT channel_id, title, start_ts, stop_ts FROM epg_programs WHERE channel_id IN (${marks(batch.length)}) ` +
          "AND start_ts <= ? AND stop_ts > ? ORDER BY start_ts",
        [...batch, now, now],
      );
      for (const r of rows) {
        const id = String(r.channel_id);
        if (out.has(id)) continue;
        const startTs = Number(r.start_ts);
        const stopTs = Number(r.stop_ts);
        out.set(id, { title: String(r.title), startTs, stopTs, progress: programProgress(startTs, stopTs, now) });
      }
    }
  } catch {
    // partial results: what was found so far
  }
  return out;
}

export async function getProgramsForDay(ids: readonly string[], dayStart: number): Promise<Map<string, DayProgram[]>> {
  const out = new Map<string, DayProgram[]>();
  if (ids.length === 0) return out;
  try {
    const db = await getDatabase();
    for (const batch of batches(ids)) {
      const rows = await db.select<ProgramRow>(
        `SELECT channel_id, title, start_ts, stop_ts FROM epg_programs WHERE channel_id IN (${marks(batch.length)}) ` +
          "AND start_ts < ? AND stop_ts > ? ORDER BY channel_id, start_ts",
        [...batch, dayStart + DAY_S, dayStart],
      );
      for (const r of rows) {
        const channelId = String(r.channel_id);
        let list = out.get(channelId);
        if (!list) out.set(channelId, (list = []));
        list.push({ channelId, title: String(r.title), startTs: Number(r.start_ts), stopTs: Number(r.stop_ts) });
      }
    }
  } catch {
    // partial results
  }
  return out;
}

export async function getNowAndNext(id: string | null | undefined): Promise<{ now: NowNextProgram | null; next: NowNextProgram | null }> {
  const result: { now: NowNextProgram | null; next: NowNextProgram | null } = { now: null, next: null };
  if (!id) return result;
  const now = nowSeconds();
  const entry = (r: ProgramRow, progress: number): NowNextProgram => {
    const e: NowNextProgram = { title: String(r.title), startTs: Number(r.start_ts), stopTs: Number(r.stop_ts), progress };
    if (r.description) e.description = String(r.description);
    return e;
  };
  try {
    const db = await getDatabase();
    const [cur] = await db.select<ProgramRow>(
      "SELECT channel_id, title, start_ts, stop_ts, description FROM epg_programs WHERE channel_id = ? " +
        "AND start_ts <= ? AND stop_ts > ? ORDER BY start_ts DESC LIMIT 1",
      [id, now, now],
    );
    if (cur) result.now = entry(cur, programProgress(Number(cur.start_ts), Number(cur.stop_ts), now));
    const [next] = await db.select<ProgramRow>(
      "SELECT channel_id, title, start_ts, stop_ts, description FROM epg_programs WHERE channel_id = ? AND start_ts > ? " +
        "ORDER BY start_ts ASC LIMIT 1",
      [id, now],
    );
    if (next) result.next = entry(next, 0);
  } catch {
    // the part not yet read stays null
  }
  return result;
}

// The names the session provider calls.
export const stopGuideSync = discardGuideSync;
export const deleteEndedProgrammes = purgeEndedPrograms;
export function startAutoGuideSync(): void {
  void autoSyncGuide();
}
