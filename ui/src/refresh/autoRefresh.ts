// The automatic catalogue refresh of an Xtream source and the swap of the
// refreshed catalogue. The schedule asks the back end to refresh the tables
// in place every 12 hours (sooner to retry lists that failed), never while a
// video plays; the gate notices the new tables by their change counter,
// prepares indexes and dashboard rows off screen, and installs them at a calm
// moment (a tab change, or two minutes without a gesture), never under the
// player. An M3U source is never refreshed automatically.
import { abortCatalogRefresh, refreshCatalog, type RefreshReport } from "../backend/refresh";
import { currentSpace } from "../accounts/LocalSpace";
import { installPreparedCatalog, loadLightIndexes, prepareCatalogInstall, type PreparedCatalog } from "./Catalog";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName, getMeta, getOpenDatabase, setMeta } from "../database/SQLite";
import { isGuideSyncRunning } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { onCalmMoment } from "../navigation/pageHooks";
import { isPlaybackActive, onPlaybackActivityChange } from "../playback/PlaybackActivity";
import { updateSearchIndex } from "../search/searchIndex";
import { whenSearchIndexBuilt } from "../search/searchIndexBuild";
import { sendProgressRelinks } from "../sync/progressRelinks";
import { devLog } from "../stores/devLog";
import { getDnsProvider } from "../stores/Preferences";
import type { ProviderCredentials } from "../vault/StorageService";

const log = createLogger("AutoRefresh");
const gateLog = createLogger("CatalogGate");

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
export const REFRESH_INTERVAL_MS = 12 * HOUR;
const FIRST_CHECK_MS = 60_000;
const VISIBLE_CHECK_MS = 30_000;
const AFTER_VIDEO_CHECK_MS = 5 * MINUTE;
const RECHECK_MS = 10 * MINUTE;
const RETRY_DELAYS_MS = [5 * MINUTE, 15 * MINUTE, 60 * MINUTE];
const MAX_UNSUCCESSFUL = 4;
const RATE_LIMIT_PAUSE_MS = HOUR;
const PREPARED_TTL_MS = 15 * MINUTE;
const IDLE_MS = 2 * MINUTE;
const IDLE_POLL_MS = 15_000;
const AFTER_VIDEO_PREPARE_MS = 20_000;

const LISTS = ["categories", "movies", "series", "live"] as const;
const RETRY_KEYS = ["catalog_retry_lists", "catalog_retry_count", "catalog_retry_after", "catalog_last_error", "catalog_manual_advised"];

/** Where the last run id is kept, so that ids keep growing across reloads and a clock stepped back. */
export const RUN_ID_KEY = "zoq_refresh_last_run_id";

type IndexesSetter = (indexes: LightIndexes) => void;

// ---- refresh run ids ----

let lastRunId = 0;

/** A new run id: the larger of the last id + 1 and the clock, the last id read from the page's storage too. */
export function nextRunId(now = Date.now()): number {
  let stored = 0;
  try {
    stored = Number(localStorage.getItem(RUN_ID_KEY)) || 0;
  } catch {
    // Without storage the in-memory id still grows within this page.
  }
  const id = Math.max(Math.max(lastRunId, stored) + 1, now);
  lastRunId = id;
  try {
    localStorage.setItem(RUN_ID_KEY, String(id));
  } catch {
    // As above.
  }
  return id;
}

// ---- the schedule ----

interface Schedule {
  creds: ProviderCredentials;
  dbName: string | null;
  spaceId: string | null;
}

let schedule: Schedule | null = null;
let pendingCheck: ReturnType<typeof setTimeout> | undefined;
let hourly: ReturnType<typeof setInterval> | undefined;
let removers: Array<() => void> = [];
let running: Promise<void> | null = null;
let inFlightRunId: number | null = null;

const isCurrent = (s: Schedule | null): boolean =>
  s !== null && s === schedule && getDatabaseFileName() === s.dbName && (currentSpace()?.id ?? null) === s.spaceId;

function scheduleCheck(delayMs: number, reason: string): void {
  clearTimeout(pendingCheck);
  pendingCheck = setTimeout(() => void checkNow(reason), delayMs);
}

function clearScheduleTimers(): void {
  clearTimeout(pendingCheck);
  pendingCheck = undefined;
  clearInterval(hourly);
  hourly = undefined;
  for (const remove of removers) remove();
  removers = [];
}

function abortInFlight(): void {
  if (inFlightRunId === null) return;
  const id = inFlightRunId;
  void abortCatalogRefresh(id).catch((err) => log.warn("Arrêt de l'actualisation impossible", err));
}

/** Starts the schedule for an Xtream source (an M3U source is never refreshed automatically). */
export function startAutoRefresh(creds: ProviderCredentials): void {
  clearScheduleTimers();
  if (creds.m3u?.url) {
    schedule = null;
    return;
  }
  schedule = { creds, dbName: getDatabaseFileName(), spaceId: currentSpace()?.id ?? null };
  scheduleCheck(FIRST_CHECK_MS, "ouverture de la session");
  hourly = setInterval(() => void checkNow("vérification horaire"), HOUR);
  const onVisible = () => {
    if (document.visibilityState === "visible") scheduleCheck(VISIBLE_CHECK_MS, "retour dans l'app");
  };
  document.addEventListener("visibilitychange", onVisible);
  removers.push(() => document.removeEventListener("visibilitychange", onVisible));
  removers.push(
    onPlaybackActivityChange((playing) => {
      if (playing) abortInFlight();
      else scheduleCheck(AFTER_VIDEO_CHECK_MS, "fin de la lecture");
    }),
  );
  devLog("data", "🕑 Actualisation automatique planifiée (toutes les 12 h)");
}

/** Gives the schedule new credentials of the same provider (the settings' source editor). */
export function updateAutoRefreshCredentials(creds: ProviderCredentials): void {
  if (schedule && schedule.creds.host === creds.host) schedule = { ...schedule, creds };
}

/** Stops the schedule, aborts a refresh in flight and resolves once a running check has ended. */
export async function stopAutoRefresh(): Promise<void> {
  clearScheduleTimers();
  schedule = null;
  abortInFlight();
  await running?.catch(() => {});
}

export interface AutoRefreshState {
  enabled: boolean;
  lastUpdate: number | null;
  lastError: string | null;
  manualAdvised: boolean;
}

export async function getAutoRefreshState(): Promise<AutoRefreshState> {
  const [enabled, lastUpdate, lastError, manual] = await Promise.all([
    getMeta("catalog_auto_refresh"),
    getMeta("lastUpdate"),
    getMeta("catalog_last_error"),
    getMeta("catalog_manual_advised"),
  ]);
  const at = lastUpdate ? Date.parse(lastUpdate) : NaN;
  return {
    enabled: enabled !== "0",
    lastUpdate: Number.isFinite(at) ? at : null,
    lastError: lastError || null,
    manualAdvised: manual === "1",
  };
}

export async function setAutoRefreshEnabled(enabled: boolean): Promise<void> {
  await setMeta("catalog_auto_refresh", enabled ? "1" : "0");
  if (!enabled) abortInFlight();
  else if (schedule) scheduleCheck(FIRST_CHECK_MS, "réactivée");
}

async function deleteMeta(keys: readonly string[]): Promise<void> {
  const db = await getDatabase();
  await db.execute(`DELETE FROM meta WHERE key IN (${keys.map(() => "?").join(",")})`, [...keys]);
}

export async function clearRefreshRetryState(): Promise<void> {
  await deleteMeta(RETRY_KEYS);
}

/** The lists a full load left failed, retried by the next check. */
export async function setRetryListsFromIngestion(failedEndpoints: readonly string[]): Promise<void> {
  if (failedEndpoints.length === 0) {
    await deleteMeta(["catalog_retry_lists", "catalog_retry_count", "catalog_retry_after"]);
    return;
  }
  const found = new Set<string>();
  for (const name of failedEndpoints) {
    if (name.endsWith("_tmdb_guarded")) continue;
    if (name.includes("categories")) found.add("categories");
    for (const list of ["movies", "series", "live"]) if (name.startsWith(list)) found.add(list);
  }
  if (found.size === 0) return;
  found.add("categories");
  await setMeta("catalog_retry_lists", JSON.stringify(LISTS.filter((l) => found.has(l))));
}

const stopTest = (s: Schedule) => () => isPlaybackActive() || !isCurrent(s);

async function catchUpSearch(s: Schedule): Promise<void> {
  // A first login's rebuild may still run: the catch-up starts after it, and finds nothing left to do.
  await whenSearchIndexBuilt();
  await updateSearchIndex(stopTest(s)).catch((err) => log.warn("Recherche non mise à jour", err));
}

/** Runs a check now (one at a time: a check asked while one runs shares it). */
export function checkNow(reason: string): Promise<void> {
  if (running) return running;
  if (!schedule || isPlaybackActive()) return Promise.resolve();
  const s = schedule;
  running = runCheck(s, reason)
    .catch((err) => log.warn("Vérification impossible", err))
    .finally(() => {
      running = null;
    });
  return running;
}

async function runCheck(s: Schedule, reason: string): Promise<void> {
  if (isGuideSyncRunning()) {
    scheduleCheck(RECHECK_MS, "guide en cours de mise à jour");
    return;
  }
  const [enabled, lastUpdate, retryRaw, retryAfter, lastProvider] = await Promise.all([
    getMeta("catalog_auto_refresh"),
    getMeta("lastUpdate"),
    getMeta("catalog_retry_lists"),
    getMeta("catalog_retry_after"),
    getMeta("lastProvider"),
  ]);
  if (!isCurrent(s)) return;
  await catchUpSearch(s);
  if (enabled === "0") return;
  const now = Date.now();
  if (Number(retryAfter) > now) return;
  const retryLists = knownLists(retryRaw);
  const last = lastUpdate ? Date.parse(lastUpdate) : NaN;
  if (retryLists.length === 0 && Number.isFinite(last) && now - last < REFRESH_INTERVAL_MS && now >= last) return;
  if (!isCurrent(s)) return;
  if (lastProvider === null) await setMeta("lastProvider", s.creds.host);
  if (!isCurrent(s) || isPlaybackActive() || isGuideSyncRunning()) return;

  const runId = nextRunId();
  inFlightRunId = runId;
  devLog("data", `🔄 Actualisation automatique (${reason}${retryLists.length ? " : " + retryLists.join(", ") : ""})`);
  let report: RefreshReport;
  try {
    report = await refreshCatalog({
      runId,
      host: s.creds.host,
      username: s.creds.username,
      password: s.creds.password,
      dbName: s.dbName ?? "",
      dnsProvider: getDnsProvider(),
      lists: retryLists.length ? retryLists : null,
      mode: "auto",
    });
  } catch (err) {
    log.warn("Actualisation impossible", err);
    report = failedReport(retryLists.length ? retryLists : [...LISTS]);
  } finally {
    if (inFlightRunId === runId) inFlightRunId = null;
  }
  devLog(
    "data",
    `Actualisation automatique : ${report.status} ` +
      report.lists.map((l) => `${l.list}:${l.outcome} (+${l.added} ~${l.changed} -${l.removed})`).join(" ") +
      ` ${report.durationMs} ms`,
  );
  if (isCurrent(s)) await handleReport(s, report, retryLists);
}

function knownLists(raw: string | null): string[] {
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? LISTS.filter((l) => parsed.includes(l)) : [];
  } catch {
    return [];
  }
}

function failedReport(lists: string[]): RefreshReport {
  return {
    status: "failed",
    stopReason: null,
    retryAfterSec: null,
    lists: [],
    failedLists: lists,
    progressRelinks: [],
    epgRelinked: 0,
    durationMs: 0,
    bytesDownloaded: 0,
  };
}

async function handleReport(s: Schedule, report: RefreshReport, requested: string[]): Promise<void> {
  if (!isPlaybackActive()) await catchUpSearch(s);
  if (report.progressRelinks.length > 0 && isCurrent(s)) {
    await sendProgressRelinks(report.progressRelinks, () => isCurrent(s));
    window.dispatchEvent(new Event("playbackPositionUpdated"));
  }
  if (!isCurrent(s)) return;
  const now = Date.now();
  switch (report.status) {
    case "done":
    case "unchanged":
      await setMeta("lastUpdate", new Date(now).toISOString());
      await deleteMeta(["catalog_retry_lists", "catalog_retry_count", "catalog_last_error"]);
      break;
    case "partial":
    case "failed": {
      const n = (Number(await getMeta("catalog_retry_count")) || 0) + 1;
      const lists = report.failedLists.length ? report.failedLists : requested.length ? requested : [...LISTS];
      if (n >= MAX_UNSUCCESSFUL) {
        await setMeta("lastUpdate", new Date(now).toISOString());
        await deleteMeta(["catalog_retry_lists", "catalog_retry_count", "catalog_retry_after"]);
        await setMeta("catalog_last_error", report.status);
      } else {
        const delay = RETRY_DELAYS_MS[n - 1];
        await setMeta("catalog_retry_lists", JSON.stringify(lists));
        await setMeta("catalog_retry_count", String(n));
        await setMeta("catalog_retry_after", String(now + delay));
        await setMeta("catalog_last_error", report.status);
        scheduleCheck(delay + 1000, "nouvel essai des listes en échec");
      }
      break;
    }
    case "rate_limited":
      await setMeta("catalog_retry_after", String(now + Math.max(RATE_LIMIT_PAUSE_MS, (report.retryAfterSec ?? 0) * 1000)));
      await setMeta("catalog_last_error", "rate_limited");
      break;
    case "busy":
      scheduleCheck(RECHECK_MS, "base occupée");
      break;
    case "aborted":
      if (report.stopReason === "provider_changed") await setMeta("catalog_last_error", "provider_changed");
      break;
  }
  if (isCurrent(s)) await checkForNewCatalog();
}

// ---- the catalogue swap ----

let installedSeq = 0;
let newer = false;
let epoch = 0;
let prepared: { catalog: PreparedCatalog; seq: number; epoch: number; marker: string; timer: ReturnType<typeof setTimeout> } | null = null;
let preparing: Promise<void> | null = null;
let indexesSetter: IndexesSetter | null = null;
let lastGesture = Date.now();
let idleTimer: ReturnType<typeof setInterval> | undefined;
let afterVideo: ReturnType<typeof setTimeout> | undefined;

const GESTURES = ["keydown", "keyup", "pointerdown", "wheel", "touchstart", "focusin"] as const;
const noteGesture = () => {
  lastGesture = Date.now();
};
const marker = () => `${getDatabaseFileName() ?? ""}|${currentSpace()?.id ?? ""}`;

function dropPrepared(reason: string): void {
  if (!prepared) return;
  clearTimeout(prepared.timer);
  prepared = null;
  gateLog.info("⏏ Catalogue préparé abandonné : " + reason);
}

function startIdleWatch(): void {
  if (idleTimer !== undefined) return;
  lastGesture = Date.now();
  for (const g of GESTURES) window.addEventListener(g, noteGesture, { capture: true, passive: true });
  idleTimer = setInterval(() => {
    if (Date.now() - lastGesture >= IDLE_MS) void tryInstallPreparedCatalog("2 minutes sans geste");
  }, IDLE_POLL_MS);
}

function stopIdleWatch(): void {
  if (idleTimer === undefined) return;
  clearInterval(idleTimer);
  idleTimer = undefined;
  for (const g of GESTURES) window.removeEventListener(g, noteGesture, { capture: true });
}

/** Drops a catalogue prepared for installation so that it is never installed. */
export function resetCatalogGate(): void {
  epoch += 1;
  newer = false;
  dropPrepared("session remplacée");
  stopIdleWatch();
  clearTimeout(afterVideo);
}

/** The back end's catalogue change counter of the indexes now installed. */
export function setInstalledCatalogSeq(seq: number): void {
  installedSeq = seq;
  newer = false;
  dropPrepared("catalogue relu par la session");
  stopIdleWatch();
}

export function getInstalledCatalogSeq(): number {
  return installedSeq;
}

/** True when a refreshed catalogue newer than the installed one waits to be installed. */
export function hasNewerCatalog(): boolean {
  return newer;
}

/** Throws away the prepared catalogue (its indexes no longer match the tables) and prepares again. */
export function invalidatePreparedCatalog(reason: string): void {
  epoch += 1;
  dropPrepared(reason);
  if (newer && !preparing) void prepare();
}

/** Compares the tables' change counter with the installed one and starts the preparation. */
export async function checkForNewCatalog(): Promise<boolean> {
  const at = epoch;
  const seq = Number(await getMeta("catalog_changes_seq")) || 0;
  if (at !== epoch) return false;
  if (seq > installedSeq) {
    newer = true;
    startIdleWatch();
    void prepare();
  }
  return newer;
}

export function waitForCatalogPreparation(): Promise<void> {
  return preparing ?? Promise.resolve();
}

function prepare(): Promise<void> {
  if (preparing) return preparing;
  if (!newer || prepared || !indexesSetter || isPlaybackActive() || !getOpenDatabase()) return Promise.resolve();
  const at = epoch;
  const mark = marker();
  const current = () => at === epoch && mark === marker();
  preparing = (async () => {
    const seq = Number(await getMeta("catalog_changes_seq")) || 0;
    const indexes = await loadLightIndexes({ remember: false });
    if (!current() || isPlaybackActive()) return;
    const catalog = await prepareCatalogInstall(indexes, { allowNetwork: false, isStillCurrent: current });
    if (!current() || isPlaybackActive()) return;
    const timer = setTimeout(() => dropPrepared("non installé au bout de 15 minutes"), PREPARED_TTL_MS);
    prepared = { catalog, seq, epoch: at, marker: mark, timer };
    gateLog.info("📦 Catalogue neuf préparé, installé au prochain moment calme");
  })()
    .catch((err) => gateLog.warn("Préparation impossible, nouvel essai au prochain moment calme", err))
    .finally(() => {
      preparing = null;
      if (epoch !== at && newer) void prepare();
    });
  return preparing;
}

/** Installs the prepared catalogue at a calm moment; answers whether it did. */
export async function tryInstallPreparedCatalog(reason: string): Promise<boolean> {
  if (!newer || isPlaybackActive()) return false;
  const p = prepared;
  if (!p || !indexesSetter || p.epoch !== epoch || p.marker !== marker() || p.seq < installedSeq) {
    dropPrepared("préparation périmée");
    void prepare();
    return false;
  }
  clearTimeout(p.timer);
  prepared = null;
  installPreparedCatalog(p.catalog, indexesSetter);
  installedSeq = Math.max(installedSeq, p.seq);
  newer = false;
  stopIdleWatch();
  gateLog.info(`✅ Catalogue neuf installé (${reason})`);
  void checkForNewCatalog();
  return true;
}

/** The session's indexes setter, through which the swap installs a refreshed catalogue. */
export function registerIndexesSetter(setter: IndexesSetter | null): void {
  indexesSetter = setter;
}

export function installedIndexesSetter(): IndexesSetter | null {
  return indexesSetter;
}

// A video drops what was prepared; its end prepares again 20 s later.
onPlaybackActivityChange((playing) => {
  clearTimeout(afterVideo);
  if (playing) dropPrepared("lecture lancée");
  else if (newer) afterVideo = setTimeout(() => void prepare(), AFTER_VIDEO_PREPARE_MS);
});

onCalmMoment(() => void tryInstallPreparedCatalog("changement d'onglet"));

/**
 * Before the account or guest space closes (sign-out, a lost session, leaving the guest space, the full reset):
 * waits for a running swap preparation, resets the swap and stops the automatic refresh, all together.
 */
export async function stopCatalogueWork(): Promise<void> {
  await Promise.all([waitForCatalogPreparation(), Promise.resolve(resetCatalogGate()), stopAutoRefresh()]);
}
