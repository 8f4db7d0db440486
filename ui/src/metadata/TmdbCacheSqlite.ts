// The metadata caches in the account database: details of films, series and
// seasons (`tmdb_details_cache`, 7 days) and lists (`cache_lists`, 1 day),
// with `getCachedDetails`, `cacheMovieDetails`, `cacheSeriesDetails`,
// `cacheSeasonDetails`, `getCachedList`, `cacheList`, `getTmdbCacheStats`,
// `clearTmdbCacheKind`, `clearTmdbCache`, `checkTmdbCacheLanguage` (the purge
// on a change of metadata language) and `subscribeTmdbCache`. A cache
// failure never fails the caller: it is logged and reads as a miss. The
// developer console gets four functions to look at and age the cache
// (`debugTmdbCacheStats`, `debugClearTmdbCache`, `debugTmdbCacheList`,
// `debugAgeTmdbCache`).
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";

const log = createLogger("TmdbCacheSqlite");

export const DETAILS_TTL_S = 604800;
export const LIST_TTL_S = 86400;
const KEEP_ALIVE_S = 86400;
export const LANGUAGE_MARKER = "__tmdb_cache_language";

export type DetailsType = "movie" | "series" | "season";
type Listener = (tmdbId: number, type: "movie" | "series") => void;

const listeners = new Set<Listener>();
const nowS = () => Math.floor(Date.now() / 1000);

export function subscribeTmdbCache(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify(id: number, type: "movie" | "series"): void {
  for (const l of [...listeners]) {
    try {
      l(id, type);
    } catch (err) {
      log.warn("cache listener failed:", err);
    }
  }
}

export async function getCachedDetails<T = unknown>(id: number, type: DetailsType, season = 0): Promise<T | null> {
  try {
    const db = await getDatabase();
    const [row] = await db.select<{ full_data: string | null; cached_at: unknown }>(
      "SELECT full_data, cached_at FROM tmdb_details_cache WHERE tmdb_id = ? AND type = ? AND season_number = ?",
      [id, type, season],
    );
    if (!row) return null;
    const now = nowS();
    if (!(typeof row.cached_at === "number" && now - row.cached_at < KEEP_ALIVE_S)) {
      await db
        .execute("UPDATE tmdb_details_cache SET cached_at = ? WHERE tmdb_id = ? AND type = ? AND season_number = ?", [
          now,
          id,
          type,
          season,
        ])
        .catch(() => {});
    }
    if (!row.full_data) return null;
    try {
      return JSON.parse(row.full_data) as T;
    } catch {
      log.warn(`Failed to parse cached data for ${type} ${id}`);
      return null;
    }
  } catch (err) {
    log.warn(`cache read failed for ${type} ${id}:`, err);
    return null;
  }
}

interface DetailsLike {
  title?: string;
  name?: string;
  release_date?: string;
  first_air_date?: string;
  poster_path?: string | null;
  backdrop_path?: string | null;
  overview?: string;
  vote_average?: number;
  number_of_seasons?: number;
}

async function writeDetails(id: number, type: "movie" | "series", d: DetailsLike): Promise<void> {
  const db = await getDatabase();
  await db.execute(
    `INSERT INTO tmdb_details_cache (tmdb_id, type, season_number, display_name, display_date, poster_path, backdrop_path,
       overview, vote_average, number_of_seasons, full_data, cached_at, ttl_seconds)
     VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
     ON CONFLICT (tmdb_id, type, season_number) DO UPDATE SET display_name = excluded.display_name,
       display_date = excluded.display_date, poster_path = excluded.poster_path, backdrop_path = excluded.backdrop_path,
       overview = excluded.overview, vote_average = excluded.vote_average, number_of_seasons = excluded.number_of_seasons,
       full_data = excluded.full_data, cached_at = excluded.cached_at, ttl_seconds = excluded.ttl_seconds`,
    [
      id,
      type,
      (type === "movie" ? d.title : d.name) ?? null,
      (type === "movie" ? d.release_date : d.first_air_date) ?? null,
      d.poster_path ?? null,
      d.backdrop_path ?? null,
      d.overview ?? null,
      d.vote_average ?? null,
      type === "series" ? (d.number_of_seasons ?? null) : null,
      JSON.stringify(d),
      nowS(),
      DETAILS_TTL_S,
    ],
  );
}

export async function cacheMovieDetails(id: number, details: unknown, options: { notify?: boolean } = {}): Promise<void> {
  try {
    await writeDetails(id, "movie", details as DetailsLike);
    if (options.notify !== false) notify(id, "movie");
  } catch (err) {
    log.warn(`Failed to cache movie ${id}:`, err);
  }
}

export async function cacheSeriesDetails(id: number, details: unknown): Promise<void> {
  try {
    await writeDetails(id, "series", details as DetailsLike);
    notify(id, "series");
  } catch (err) {
    log.warn(`Failed to cache series ${id}:`, err);
  }
}

export async function cacheSeasonDetails(id: number, season: number, data: unknown): Promise<void> {
  try {
    const db = await getDatabase();
    await db.execute(
      `INSERT OR REPLACE INTO tmdb_details_cache (tmdb_id, type, season_number, full_data, cached_at, ttl_seconds, is_referenced)
       VALUES (?, 'season', ?, ?, ?, ?, 0)`,
      [id, season, JSON.stringify(data), nowS(), DETAILS_TTL_S],
    );
  } catch (err) {
    log.warn(`Failed to cache season ${id} S${season}:`, err);
  }
}

export async function getCachedList<T = unknown>(key: string): Promise<T | null> {
  try {
    const db = await getDatabase();
    const [row] = await db.select<{ data: string; cached_at: number; ttl_seconds: number }>(
      "SELECT data, cached_at, ttl_seconds FROM cache_lists WHERE cache_key = ?",
      [key],
    );
    if (!row || !(row.cached_at + row.ttl_seconds > nowS())) return null;
    try {
      return JSON.parse(row.data) as T;
    } catch {
      log.warn(`Failed to parse list cache for ${key}`);
      return null;
    }
  } catch (err) {
    log.warn(`list cache read failed for ${key}:`, err);
    return null;
  }
}

export async function cacheList(key: string, list: unknown): Promise<void> {
  try {
    const db = await getDatabase();
    await db.execute("INSERT OR REPLACE INTO cache_lists (cache_key, data, cached_at, ttl_seconds) VALUES (?, ?, ?, ?)", [
      key,
      JSON.stringify(list),
      nowS(),
      LIST_TTL_S,
    ]);
  } catch (err) {
    log.warn(`Failed to cache list ${key}:`, err);
  }
}

export interface TmdbCacheStats {
  movies: number;
  series: number;
  seasons: number;
  lists: number;
  xtreamSeries: number;
  total: number;
}

export async function getTmdbCacheStats(): Promise<TmdbCacheStats> {
  const db = await getDatabase();
  const [r] = await db.select<Omit<TmdbCacheStats, "total">>(
    `SELECT (SELECT COUNT(*) FROM tmdb_details_cache WHERE type = 'movie') AS movies,
            (SELECT COUNT(*) FROM tmdb_details_cache WHERE type = 'series') AS series,
            (SELECT COUNT(*) FROM tmdb_details_cache WHERE type = 'season') AS seasons,
            (SELECT COUNT(*) FROM cache_lists) AS lists,
            (SELECT COUNT(*) FROM xtream_series_cache) AS xtreamSeries`,
  );
  return { ...r, total: r.movies + r.series + r.seasons + r.lists + r.xtreamSeries };
}

export async function clearTmdbCacheKind(kind: string): Promise<void> {
  const db = await getDatabase();
  if (kind === "movies") {
    await db.execute("DELETE FROM tmdb_details_cache WHERE type = 'movie'");
    return;
  }
  await db.execute("DELETE FROM tmdb_details_cache WHERE type IN ('series', 'season')");
  await db.execute("DELETE FROM xtream_series_cache");
}

export async function clearTmdbCache(): Promise<void> {
  const db = await getDatabase();
  for (const table of ["tmdb_details_cache", "cache_lists", "xtream_series_cache"]) await db.execute(`DELETE FROM ${table}`);
}

const KEPT_IDS = `SELECT tmdb_id FROM watchlist WHERE tmdb_id > 0
                  UNION SELECT tmdb_id FROM playback_progress WHERE tmdb_id > 0`;

/** Drops the cached metadata of another language; gives whether it purged. */
export async function checkTmdbCacheLanguage(language: string): Promise<boolean> {
  try {
    const db = await getDatabase();
    const [marker] = await db.select<{ data: string }>("SELECT data FROM cache_lists WHERE cache_key = ?", [LANGUAGE_MARKER]);
    if (marker?.data === language) return false;
    const purge = !(marker === undefined && language === "fr-FR");
    if (purge) {
      // Titles in My List or in progress keep their display columns (their lists show them) but are fetched again.
      await db.execute(
        `UPDATE tmdb_details_cache SET full_data = '' WHERE type IN ('movie', 'series') AND season_number = 0
           AND tmdb_id IN (${KEPT_IDS})`,
      );
      await db.execute(
        `DELETE FROM tmdb_details_cache WHERE NOT (type IN ('movie', 'series') AND season_number = 0
           AND tmdb_id IN (${KEPT_IDS}))`,
      );
      await db.execute("DELETE FROM cache_lists");
    }
    await db.execute("INSERT OR REPLACE INTO cache_lists (cache_key, data, cached_at, ttl_seconds) VALUES (?, ?, ?, 0)", [
      LANGUAGE_MARKER,
      language,
      nowS(),
    ]);
    return purge;
  } catch (err) {
    log.warn("Failed to check cache language:", err);
    return false;
  }
}

// ---- developer console ----

export interface CachedDetailsRow {
  tmdb_id: number;
  type: DetailsType;
  season_number: number;
  display_name: string | null;
  cached_at: number;
  age_hours: number;
}

/** The row counts of the caches, as a table. */
export async function debugTmdbCacheStats(): Promise<TmdbCacheStats> {
  const stats = await getTmdbCacheStats();
  console.table(stats);
  return stats;
}

export async function debugClearTmdbCache(): Promise<void> {
  await clearTmdbCache();
  console.log("✅ TMDB cache cleared!");
}

/** Every details row, newest first, with its age in hours. */
export async function debugTmdbCacheList(): Promise<CachedDetailsRow[]> {
  const db = await getDatabase();
  const rows = await db.select<Omit<CachedDetailsRow, "age_hours">>(
    "SELECT tmdb_id, type, season_number, display_name, cached_at FROM tmdb_details_cache ORDER BY cached_at DESC",
  );
  const now = nowS();
  const listed = rows.map((r) => ({ ...r, age_hours: Math.round(((now - r.cached_at) / 3600) * 10) / 10 }));
  console.table(listed);
  return listed;
}

/** Makes every cached row 8 days old, past the details' 7 days and the lists' one day, to try the expiry. */
export async function debugAgeTmdbCache(): Promise<void> {
  const db = await getDatabase();
  const aged = nowS() - 8 * 86400;
  await db.execute("UPDATE tmdb_details_cache SET cached_at = ?", [aged]);
  await db.execute("UPDATE cache_lists SET cached_at = ? WHERE cache_key <> ?", [aged, LANGUAGE_MARKER]);
  console.log("⏳ TMDB cache aged by 8 days");
}

if (typeof window !== "undefined") {
  Object.assign(window, { debugTmdbCacheStats, debugClearTmdbCache, debugTmdbCacheList, debugAgeTmdbCache });
}
