// A full catalogue load, the page's side: the back end downloads and writes
// the catalogue (an Xtream panel or an M3U playlist), the page follows up on
// its report, turns the written tables into the indexes and rebuilds the
// search index. The session runs it at login and at a manual refresh; its
// currency test stops the load when the session moved on meanwhile.
import { remapEpg } from "../backend/catalog";
import { cancelM3uIngestion, ingestM3u } from "../backend/m3u";
import { cancelCatalogIngestion, ingestCatalog, type IngestReport } from "../backend/xtream";
import { getDatabase, getDatabaseFileName, getMeta, refreshConnection, setMeta } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { perfMark } from "../lib/perf";
import { linkTitlesInBackground } from "../metadata/titleLookup";
import { setRetryListsFromIngestion } from "./autoRefresh";
import { rebuildSearchIndex } from "../search/searchIndex";
import { markSearchIndexLagging } from "../search/searchIndexBuild";
import { isM3uSource } from "../sources/sourceForm";
import { devLog } from "../stores/devLog";
import { getDnsProvider } from "../stores/Preferences";
import { sendProgressRelinks } from "../sync/progressRelinks";
import type { ProviderCredentials } from "../vault/StorageService";
import { loadLightIndexes } from "./Catalog";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { XtreamApiService } from "../catalogue/XtreamApiService";

const log = createLogger("CatalogIngestion");

export const SESSION_CHANGED = "Session changed while working";

/** A load whose session moved on (another login, a logout, another space) ends with this. */
export class SessionChangedError extends Error {
  constructor() {
    super(SESSION_CHANGED);
    this.name = "SessionChangedError";
  }
}

type CurrencyTest = () => boolean;

let remapResult: Promise<boolean> = Promise.resolve(false);

/** Whether the guide remap started by the last ingestion succeeded (false before any). */
export function getBackgroundRemapResult(): Promise<boolean> {
  return remapResult;
}

export async function cancelCatalogIngestions(): Promise<void> {
  for (const cancel of [cancelCatalogIngestion, cancelM3uIngestion]) {
    try {
      await cancel();
    } catch (err) {
      log.warn("cancel failed:", err);
    }
  }
}

/** The steps shared by both ingestions: the command, then the follow-ups unless the space changed meanwhile. */
async function runIngestion(run: (dbName: string, dnsProvider: string) => Promise<IngestReport>, isStillCurrent: CurrencyTest) {
  remapResult = Promise.resolve(false);
  const dbName = getDatabaseFileName();
  if (dbName === null) throw new Error("base locale non ouverte");
  perfMark("ingest-start");
  const report = await run(dbName, getDnsProvider());
  perfMark("ingest-end");
  const sameDatabase = () => getDatabaseFileName() === dbName;
  if (!sameDatabase()) {
    log.warn("Session changed during ingestion, post-ingest steps skipped");
    return { report, sameDatabase };
  }
  const relinks = report.progress_relinks ?? [];
  if (relinks.length > 0) {
    await sendProgressRelinks(relinks, () => sameDatabase() && isStillCurrent()).catch((err) =>
      log.warn("relinked progress not sent to the cloud:", err),
    );
    window.dispatchEvent(new CustomEvent("playbackPositionUpdated"));
  }
  remapResult = remapEpg(dbName).then(
    () => true,
    (err) => {
      log.warn("Background EPG mapping failed:", err);
      return false;
    },
  );
  return { report, sameDatabase };
}

export async function ingestXtreamCatalog(
  host: string,
  username: string,
  password: string,
  isStillCurrent: CurrencyTest,
): Promise<IngestReport> {
  const { report } = await runIngestion(
    (dbName, dnsProvider) => ingestCatalog({ host, username, password, dbName, dnsProvider }),
    isStillCurrent,
  );
  return report;
}

export async function ingestM3uCatalog(url: string, isStillCurrent: CurrencyTest): Promise<IngestReport> {
  const { report, sameDatabase } = await runIngestion((dbName, dnsProvider) => ingestM3u({ url, dbName, dnsProvider }), isStillCurrent);
  if (sameDatabase() && report.movies_count + report.series_count > 0) {
    // Started before the new catalogue is built: each link goes to whatever indexes are shown when it is found.
    linkTitlesInBackground(null, () => isStillCurrent() && sameDatabase()).catch((err) => log.warn("Title links failed:", err));
  }
  return report;
}

export interface LoadResult {
  indexes: LightIndexes;
  userInfo: Record<string, unknown> | null;
  partial: boolean;
  failedEndpoints: string[];
  changesSeq: number;
}

export async function readChangesSeq(): Promise<number> {
  try {
    const n = Number(await getMeta("catalog_changes_seq"));
    return Number.isFinite(n) ? n : 0;
  } catch {
    return 0;
  }
}

/**
 * The load sequence. With `searchIndex` "later" (a first login) the search
 * index is only marked as lagging here: the session rebuilds it once the main
 * interface shows (`rebuildSearchIndexLater`), so that the interface does not
 * wait for it; a manual refresh ("now") rebuilds it before it resolves.
 */
export async function loadSourceCatalog(
  creds: ProviderCredentials,
  setProgress: (value: number) => void,
  isStillCurrent: CurrencyTest,
  options: { searchIndex?: "now" | "later" } = {},
): Promise<LoadResult> {
  const m3u = isM3uSource(creds);
  let userInfo: Record<string, unknown> | null = null;
  if (!m3u) {
    devLog("session", "Authentification en cours...");
    setProgress(5);
    const answer = await new XtreamApiService(creds).authenticate();
    userInfo = (answer.user_info as Record<string, unknown> | undefined) ?? null;
    devLog("session", "Authentification réussie", { status: userInfo?.status });
  }
  await getDatabase();
  setProgress(10);
  devLog("data", m3u ? "Lecture de la liste M3U en cours..." : "Lecture du catalogue en cours...");
  const started = performance.now();
  const report = m3u
    ? await ingestM3uCatalog(creds.m3u!.url, isStillCurrent)
    : await ingestXtreamCatalog(creds.host, creds.username, creds.password, isStillCurrent);
  devLog("data", `Catalogue écrit (${Math.round(performance.now() - started)}ms)`, {
    movies: report.movies_count,
    series: report.series_count,
    live: report.live_count,
  });
  if (!isStillCurrent()) throw new SessionChangedError();
  try {
    await refreshConnection();
  } catch (err) {
    if (isStillCurrent()) throw err;
    throw new SessionChangedError();
  }
  setProgress(70);
  devLog("data", "Construction des indexes...");
  const indexStart = performance.now();
  const changesSeq = await readChangesSeq();
  // Registered with the title links once the session shows them.
  const indexes = await loadLightIndexes({ remember: false });
  devLog("data", `Indexes construits (${Math.round(performance.now() - indexStart)}ms)`, {
    movies: indexes.movies.size,
    series: indexes.series.size,
    live: indexes.live.size,
  });
  setProgress(90);
  if (!isStillCurrent()) throw new SessionChangedError();
  // An empty catalogue (an empty playlist, a panel whose lists all failed) is
  // no error: the session opens on it and shows the source's instability.
  if (options.searchIndex === "later") await markSearchIndexLagging();
  else await rebuildSearchIndex();
  if (!isStillCurrent()) throw new SessionChangedError();
  await setMeta("lastUpdate", new Date().toISOString());
  await setRetryListsFromIngestion(report.failed_endpoints ?? []);
  await setMeta("lastTooLargeLists", JSON.stringify(report.too_large_endpoints ?? []));
  return { indexes, userInfo, partial: report.partial === true, failedEndpoints: report.failed_endpoints ?? [], changesSeq };
}
