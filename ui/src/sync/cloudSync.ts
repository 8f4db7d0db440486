// Cloud synchronisation as the session drives it: the full runs over every
// kind's two-way exchange with the hosted user tables (the stores' in
// storeExchanges.ts, My List's in watchlistExchange.ts, the positions' in
// playbackExchange.ts), the 900 s resync schedule that waits for playback to
// end, the purge of provider data on a change of provider, and the full purge
// of the full reset. Without a sync user all of it is inert.
import { getMeta, setMeta } from "../database/SQLite";
import { errorMessage } from "../lib/logger";
import { isPlaybackActive, onPlaybackActivityChange } from "../playback/PlaybackActivity";
import { devLog } from "../stores/devLog";
import { hashProviderAddress } from "../stores/Preferences";
import type { CloudWatchlistItem } from "../watchlist/Watchlist";
import type { PlacementItem } from "./placement";
import {
  clearBaselines,
  getSyncUser,
  hosted,
  invalidateBaselines,
  isAccountCurrent,
  log,
  syncRefusedStore,
  type Answer,
  type Scope,
} from "./syncCore";
import { placeAndRecord } from "./cloudWriters";
import { newResult, type SyncResult } from "./exchange";
import { syncHiddenCategories, syncLiveTv, syncPreferences } from "./storeExchanges";
import { syncWatchlist } from "./watchlistExchange";
import { syncPlayback } from "./playbackExchange";

export {
  clearBaselines,
  cloudWritesRefused,
  forgetBaselineKeys,
  getSyncUser,
  hasSyncUser,
  invalidateBaselines,
  setSyncUser,
  subscribeCloudWritesRefused,
  syncRefusedStore,
} from "./syncCore";
export { placeWatchlistTitles } from "./placement";
export type { SyncResult } from "./exchange";
export { syncHiddenCategories, syncLiveTv, syncPreferences } from "./storeExchanges";
export { syncWatchlist } from "./watchlistExchange";
export { deleteCloudProgress, syncPlayback, upsertCloudProgress, type CloudProgressRow } from "./playbackExchange";

export type { CloudWatchlistItem };

// ---------------------------------------------------------------- full runs

type Step = { label: string; run: (user: string, result: SyncResult) => Promise<void> };
const STEPS = {
  preferences: { label: "Preferences", run: syncPreferences },
  watchlist: { label: "Watchlist", run: syncWatchlist },
  playback: { label: "Playback", run: syncPlayback },
  liveTv: { label: "LiveTV", run: syncLiveTv },
  hidden: { label: "HiddenCategories", run: syncHiddenCategories },
} satisfies Record<string, Step>;
const PURGE_PENDING_ERROR = "[Sync] Provider-scoped data skipped: cloud purge of the previous provider pending";

function runStep(step: Step, user: string, result: SyncResult, level: "error" | "warn"): Promise<void> {
  return step.run(user, result).catch((err) => {
    const text = errorMessage(err);
    log[level](`${step.label} sync failed: ${text}`);
    result.errors.push(`[Sync] ${text}`);
  });
}

async function finish(user: string, result: SyncResult): Promise<void> {
  if (result.errors.length > 0 || !isAccountCurrent(user)) return;
  syncRefusedStore.setState(false);
  await setMeta("last_synced_at", String(Date.now())).catch((err) => log.warn("last_synced_at not saved:", errorMessage(err)));
}

const HIDDEN_WAIT_MS = 3000;

/** The sign-in synchronisation: waits for preferences and My List, at most 3 s for hidden categories, and lets the rest finish behind. */
export async function syncOnLogin(user: string | null = getSyncUser()): Promise<SyncResult> {
  const result = newResult();
  if (!user) return result;
  const started = performance.now();
  const settled = await settlePendingProviderPurge(user);
  if (!settled) result.errors.push(PURGE_PENDING_ERROR);
  const hidden = settled ? runStep(STEPS.hidden, user, result, "error") : Promise.resolve();
  await runStep(STEPS.preferences, user, result, "error");
  await runStep(STEPS.watchlist, user, result, "error");
  const rest = settled ? [runStep(STEPS.playback, user, result, "error"), runStep(STEPS.liveTv, user, result, "error")] : [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([hidden, new Promise((r) => (timer = setTimeout(r, HIDDEN_WAIT_MS)))]);
  clearTimeout(timer);
  lastBackground = Promise.all([hidden, ...rest]).then(() => finish(user, result));
  log.info(`syncOnLogin completed in ${Math.round(performance.now() - started)}ms`);
  return result;
}

let lastBackground: Promise<void> = Promise.resolve();
/** The part of the last sign-in synchronisation still running after it resolved. */
export const waitForLoginSync = (): Promise<void> => lastBackground;

/** The resume of a saved session synchronises as a sign-in does. */
export const syncOnResume = (): Promise<SyncResult> => syncOnLogin();

/** Every kind, one after another. */
export async function resyncAll(user: string): Promise<SyncResult> {
  const result = newResult();
  const settled = await settlePendingProviderPurge(user);
  if (!settled) result.errors.push(PURGE_PENDING_ERROR);
  await runStep(STEPS.preferences, user, result, "warn");
  await runStep(STEPS.watchlist, user, result, "warn");
  if (settled) for (const step of [STEPS.playback, STEPS.liveTv, STEPS.hidden]) await runStep(step, user, result, "warn");
  await finish(user, result);
  return result;
}

// ---------------------------------------------------------------- schedule

const RESYNC_INTERVAL_MS = 900_000;
const ONLINE_DELAY_MS = 3000;
const FOCUS_GAP_MS = 120_000;

interface Schedule {
  user: string;
  lastStart: number;
  interval: ReturnType<typeof setInterval>;
  online: ReturnType<typeof setTimeout> | undefined;
  due: boolean;
  running: Promise<void> | null;
  remove: Array<() => void>;
}
let schedule: Schedule | null = null;

function runScheduled(reason: string): void {
  const s = schedule;
  if (!s || s.running) return;
  if (isPlaybackActive()) {
    s.due = true;
    return;
  }
  s.due = false;
  if (!isAccountCurrent(s.user)) return;
  s.lastStart = Date.now();
  s.running = resyncAll(s.user)
    .then(
      () => devLog("sync", `Resync (${reason}) done`),
      (err) => log.warn(`Resync (${reason}) failed:`, errorMessage(err)),
    )
    .finally(() => {
      s.running = null;
    });
}

export function startResync(user: string, options: { syncNow?: boolean } = {}): void {
  // Only the previous timers and listeners go: the sign-in exchange that
  // precedes a start may still be writing its baselines.
  void teardown();
  const s: Schedule = {
    user,
    lastStart: Date.now(),
    interval: setInterval(() => runScheduled("synchro régulière"), RESYNC_INTERVAL_MS),
    online: undefined,
    due: false,
    running: null,
    remove: [],
  };
  schedule = s;
  const listen = (target: EventTarget, name: string, fn: () => void) => {
    target.addEventListener(name, fn);
    s.remove.push(() => target.removeEventListener(name, fn));
  };
  const back = () => {
    if (Date.now() - s.lastStart >= FOCUS_GAP_MS) runScheduled("retour dans l'app");
  };
  if (typeof window !== "undefined") {
    listen(window, "online", () => {
      clearTimeout(s.online);
      s.online = setTimeout(() => runScheduled("retour du réseau"), ONLINE_DELAY_MS);
    });
    listen(window, "focus", back);
    listen(document, "visibilitychange", () => document.visibilityState === "visible" && back());
  }
  s.remove.push(
    onPlaybackActivityChange((active) => {
      if (!active && s.due) runScheduled("fin de la lecture");
    }),
  );
  log.info(`Resync planned (every ${RESYNC_INTERVAL_MS / 60_000} min, network back, app foreground)`);
  if (options.syncNow) runScheduled("actualisation");
}

export async function stopResync(): Promise<void> {
  invalidateBaselines();
  await teardown();
}

async function teardown(): Promise<void> {
  const s = schedule;
  if (!s) return;
  schedule = null;
  clearInterval(s.interval);
  clearTimeout(s.online);
  for (const remove of s.remove) remove();
  await s.running;
}

/** The running resync, or nothing. */
export const waitForResync = (): Promise<void> => schedule?.running ?? Promise.resolve();
/** Whether a run was asked while playback was active and waits for its end. */
export const resyncDue = (): boolean => schedule?.due ?? false;

/** The session's names for the schedule. */
export const startResyncScheduler = (userId: string, immediate = false): void => startResync(userId, { syncNow: immediate });
export const stopResyncScheduler = stopResync;

// ---------------------------------------------------------------- provider purge

const PROVIDER_TABLES = ["user_playback_progress", "user_livetv_bookmarks", "user_hidden_categories"] as const;
const PROVIDER_SCOPES: Scope[] = ["playback", "livetv", "hidden", "playback_v2", "livetv_v2", "hidden_v2"];
const isHash = (h: string) => /^[0-9a-f]{64}$/i.test(h);

/** Deletes the cloud rows of the other providers (all rows without a valid hash); answers whether every table was purged. */
export async function purgeProviderScopedData(user: string, providerHash: string): Promise<boolean> {
  if (!isAccountCurrent(user)) return false;
  const valid = isHash(providerHash);
  await setMeta("provider_purge_pending", valid ? providerHash : "1");
  let ok = true;
  for (const table of PROVIDER_TABLES) {
    try {
      let query = hosted().from(table).delete().eq("user_id", user);
      if (valid) query = query.or(`provider_hash.is.null,provider_hash.neq.${providerHash}`);
      const { error } = (await query) as Answer;
      if (error) throw new Error(error.message);
    } catch (err) {
      log.warn(`Cloud purge ${table} failed:`, errorMessage(err));
      ok = false;
    }
  }
  if (ok && isAccountCurrent(user)) {
    await clearBaselines(user, PROVIDER_SCOPES);
    await setMeta("provider_purge_pending", "0");
  }
  log.info(ok ? "Provider-scoped cloud data purged" : "Provider-scoped cloud purge pending");
  return ok;
}

export async function settlePendingProviderPurge(user: string): Promise<boolean> {
  if (!isAccountCurrent(user)) return false;
  try {
    const pending = await getMeta("provider_purge_pending");
    if (pending === null || pending === "0") return true;
    return await purgeProviderScopedData(user, pending);
  } catch (err) {
    log.warn("Pending cloud purge not settled:", errorMessage(err));
    return false;
  }
}

/** The session's purge on a change of provider, given the new provider's address. */
export async function purgeProviderCloudData(providerSpelling: string): Promise<void> {
  const user = getSyncUser();
  if (user) await purgeProviderScopedData(user, await hashProviderAddress(providerSpelling));
}

/** Forgets the sync baselines of the provider's scopes, so that the next sync compares from scratch. */
export function clearProviderSyncBaselines(): void {
  const user = getSyncUser();
  if (user) void clearBaselines(user, PROVIDER_SCOPES).catch((err) => log.warn("Baselines not cleared:", errorMessage(err)));
  else invalidateBaselines(PROVIDER_SCOPES);
}

/** The user's `last_provider_hash` preference row in the cloud, or null. */
export async function fetchCloudProviderHash(user: string | null = getSyncUser()): Promise<string | null> {
  if (!user) return null;
  try {
    const { data, error } = (await hosted()
      .from("user_preferences")
      .select("value")
      .eq("user_id", user)
      .eq("key", "last_provider_hash")
      .maybeSingle()) as Answer<{ value: string } | null>;
    if (error) {
      log.warn("fetchCloudProviderHash failed:", error.message);
      return null;
    }
    return data?.value ?? null;
  } catch (err) {
    log.warn("fetchCloudProviderHash error:", errorMessage(err));
    return null;
  }
}

// ---------------------------------------------------------------- full purge

/** The hosted user tables in the order a purge deletes them. */
export const CLOUD_TABLES = [
  "user_preferences",
  "user_watchlist",
  "user_playback_progress",
  "user_livetv_bookmarks",
  "user_hidden_categories",
] as const;

/** Deletes every row of the sync user in each hosted user table; answers the tables whose delete failed. */
export async function purgeCloudData(): Promise<string[]> {
  const userId = getSyncUser();
  if (!userId) {
    log.info("purgeCloudData: no user connected, nothing purged");
    return [...CLOUD_TABLES];
  }
  const failed: string[] = [];
  for (const table of CLOUD_TABLES) {
    try {
      const { error } = (await hosted().from(table).delete().eq("user_id", userId)) as Answer;
      if (error) throw new Error(error.message);
      devLog("sync", `Purged ${table} for user ${userId}`);
    } catch (err) {
      log.warn(`Purge ${table} failed:`, errorMessage(err));
      failed.push(table);
    }
  }
  return failed;
}

// ---------------------------------------------------------------- relinks

/** Places relinked My List titles, while the sync user is still `userId`. */
export async function pushWatchlistUpdates(items: readonly PlacementItem[], userId: string): Promise<void> {
  if (getSyncUser() !== userId || items.length === 0) return;
  await placeAndRecord(userId, items);
}
