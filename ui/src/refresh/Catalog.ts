// Loading the light catalogue into the page's indexes, and preparing and
// installing a new catalogue (the manual refresh and the catalogue swap share
// these). The column reply of the back end is the usual path; when it fails
// (an older database, a read error) the four tables are read row by row and
// give the same indexes.
import { loadLightCatalog, type LightCatalog } from "../backend/catalog";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { perfMark } from "../lib/perf";
import { applyTitleLinks, rememberCurrentIndexes } from "../metadata/titleLinks";
import { clearDetailCache } from "../metadata/DetailFetcher";
import { getProviderHash } from "../stores/Preferences";
import { pushWatchlistUpdates } from "../sync/cloudSync";
import { relinkWatchlist } from "../watchlist/relink";
import {
  computeDashboardRematch,
  getDashboardCacheGeneration,
  installDashboardRematch,
  type DashboardRematch,
} from "../metadata/dashboardCache";
import { buildLightIndexesFromCatalog, buildLightIndexesFromSQLite, type LightIndexes, type Row } from "../catalogue/lightIndexes";

const log = createLogger("Catalog");

export const DATABASE_NOT_OPEN = "base locale non ouverte";

const ROW_QUERIES = [
  "SELECT id, tmdb_id, name, icon, category_id, added, container_extension FROM movies ORDER BY sort_order ASC",
  "SELECT id, tmdb_id, name, icon, category_id, added FROM series ORDER BY sort_order ASC",
  "SELECT id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method FROM live ORDER BY sort_order ASC",
  "SELECT * FROM categories ORDER BY sort_order ASC",
] as const;

/** The four plain reads and the row builder: the path taken when the column reply fails. */
export async function loadLightIndexesFromRows(): Promise<LightIndexes> {
  const db = await getDatabase();
  const [movies, series, live, categories] = await Promise.all(ROW_QUERIES.map((q) => db.select<Row>(q)));
  return buildLightIndexesFromSQLite(movies, series, live, categories);
}

/** A column reply asked for ahead of the indexes' build, and the database it was asked of. */
export interface LightCatalogRead {
  dbName: string | null;
  reply: Promise<LightCatalog>;
}

/**
 * Asks for the current database's column reply now; `loadLightIndexes` given
 * it builds the indexes from it later (a resume asks for it beside the account
 * state, whose language the build needs for the categories without a name).
 */
export function startLightCatalogRead(): LightCatalogRead {
  perfMark("catalog-read-start");
  const dbName = getDatabaseFileName();
  const reply = dbName === null ? Promise.reject(new Error(DATABASE_NOT_OPEN)) : loadLightCatalog(dbName);
  // Its failure is met when the indexes are built, which then read the rows.
  reply.catch(() => {});
  return { dbName, reply };
}

async function loadCompact(read?: LightCatalogRead): Promise<LightIndexes> {
  const dbName = getDatabaseFileName();
  if (dbName === null) throw new Error(DATABASE_NOT_OPEN);
  const reply = await (read?.dbName === dbName ? read.reply : loadLightCatalog(dbName));
  perfMark("catalog-read-end");
  const indexes = buildLightIndexesFromCatalog(reply);
  perfMark("catalog-built");
  return indexes;
}

export async function loadLightIndexes(options: { remember?: boolean; read?: LightCatalogRead } = {}): Promise<LightIndexes> {
  const remember = options.remember !== false;
  if (!options.read) perfMark("catalog-read-start");
  try {
    const indexes = await loadCompact(options.read);
    await applyTitleLinks(indexes);
    if (remember) rememberCurrentIndexes(indexes);
    perfMark("catalog-indexed");
    return indexes;
  } catch (err) {
    log.warn("Lecture compacte indisponible, lecture ligne à ligne :", err);
  }
  const indexes = await loadLightIndexesFromRows();
  await applyTitleLinks(indexes);
  if (remember) rememberCurrentIndexes(indexes);
  perfMark("catalog-read-end");
  perfMark("catalog-indexed");
  return indexes;
}

export interface PreparedCatalog {
  indexes: LightIndexes;
  dashboard: DashboardRematch;
}

const DASHBOARD_NETWORK_BUDGET_MS = 8000;

async function dashboardRows(indexes: LightIndexes, allowNetwork: boolean, generation: number): Promise<DashboardRematch> {
  try {
    if (!allowNetwork) return await computeDashboardRematch(indexes, { network: false });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<null>((r) => (timer = setTimeout(() => r(null), DASHBOARD_NETWORK_BUDGET_MS)));
    const rows = await Promise.race([computeDashboardRematch(indexes, { network: true }), timeout]).finally(() => clearTimeout(timer));
    if (rows && rows.base !== null) return rows;
    log.info("⏱ TMDB trop lent : accueil recalculé depuis le cache seulement");
    return await computeDashboardRematch(indexes, { network: false });
  } catch (err) {
    log.warn("Recalcul de l'accueil impossible, il se fera à son affichage", err);
    return { generation, base: null, genres: null };
  }
}

async function relinkAfterRefresh(indexes: LightIndexes, isStillCurrent: () => boolean, currentUserId: () => string | null): Promise<void> {
  try {
    const hash = getProviderHash();
    if (!hash || !isStillCurrent()) return;
    const db = await getDatabase();
    const rows = await db.select<{ tmdb_id: number; type: "movie" | "series" }>("SELECT tmdb_id, type FROM watchlist WHERE tmdb_id > 0");
    if (rows.length === 0 || !isStillCurrent()) return;
    const result = await relinkWatchlist({
      indexes,
      providerHash: hash,
      cloudItems: rows.map((r) => ({ tmdb_id: r.tmdb_id, type: r.type, provider_hash: hash })),
      isStillCurrent,
      announce: false,
    });
    log.info("🔗 Actualisation : Ma liste re-liée", { relinked: result.relinkedItems.length, orphaned: result.orphanedCount });
    // The cloud's rows are the user's signed in now; a guest has no cloud to update.
    const userId = currentUserId();
    if (result.relinkedItems.length > 0 && userId) {
      await pushWatchlistUpdates(result.relinkedItems, userId).catch((err) => log.warn("pushWatchlistUpdates failed:", err));
    }
  } catch (err) {
    log.warn("Re-liaison de Ma liste impossible (non bloquant)", err);
  }
}

export async function prepareCatalogInstall(
  indexes: LightIndexes,
  options: { allowNetwork: boolean; isStillCurrent(): boolean; currentUserId?: () => string | null },
): Promise<PreparedCatalog> {
  const generation = getDashboardCacheGeneration();
  const [dashboard] = await Promise.all([
    dashboardRows(indexes, options.allowNetwork, generation),
    relinkAfterRefresh(indexes, options.isStillCurrent, options.currentUserId ?? (() => null)),
  ]);
  return { indexes, dashboard: dashboard.generation === generation ? dashboard : { generation, base: null, genres: null } };
}

export function installPreparedCatalog(prepared: PreparedCatalog, setIndexes: (indexes: LightIndexes) => void): void {
  setIndexes(prepared.indexes);
  rememberCurrentIndexes(prepared.indexes);
  installDashboardRematch(prepared.dashboard);
  window.dispatchEvent(new CustomEvent("watchlistUpdated"));
  clearDetailCache();
}
