// The account-database reads and clears the settings page needs beyond the
// stores: the TMDB cache figures and the clear of one kind, the positions of
// one content type, the guide's counts, the lists refused as too large and
// the catalogue items per category.
import { getDatabase, getMeta } from "../../database/SQLite";
import type { LightIndexes } from "../../catalogue/lightIndexes";
import { clearMultipleProgress } from "../../player/PlaybackProgress";

export interface TmdbCacheStats {
  movies: number;
  series: number;
  seasons: number;
  lists: number;
  providerSeries: number;
  total: number;
}

const count = async (sql: string, args: unknown[] = []): Promise<number> => {
  const db = await getDatabase();
  const rows = await db.select<{ n: number }>(sql, args);
  return Number(rows[0]?.n ?? 0);
};

export async function getTmdbCacheStats(): Promise<TmdbCacheStats> {
  const byType = (type: string) => count("SELECT COUNT(*) AS n FROM tmdb_details_cache WHERE type = ?", [type]);
  const [movies, series, seasons, lists, providerSeries] = await Promise.all([
    byType("movie"),
    byType("series"),
    byType("season"),
    count("SELECT COUNT(*) AS n FROM cache_lists"),
    count("SELECT COUNT(*) AS n FROM xtream_series_cache"),
  ]);
  return { movies, series, seasons, lists, providerSeries, total: movies + series + seasons + lists + providerSeries };
}

/** Film details; or series and season details with the provider's series cache. */
export async function clearTmdbCacheKind(kind: "movie" | "series"): Promise<void> {
  const db = await getDatabase();
  if (kind === "movie") {
    await db.execute("DELETE FROM tmdb_details_cache WHERE type = 'movie'");
    return;
  }
  await db.execute("DELETE FROM tmdb_details_cache WHERE type IN ('series', 'season')");
  await db.execute("DELETE FROM xtream_series_cache");
}

/** Removes every position of a content type (through the positions module, so the cloud follows); answers how many. */
export async function clearProgressByType(contentType: "movie" | "episode"): Promise<number> {
  const db = await getDatabase();
  const rows = await db.select<{ stream_id: number }>("SELECT stream_id FROM playback_progress WHERE content_type = ?", [contentType]);
  const ids = rows.map((r) => Number(r.stream_id));
  await clearMultipleProgress(ids);
  return ids.length;
}

export async function guideCounts(): Promise<{ programmes: number; matched: number }> {
  const [programmes, matched] = await Promise.all([
    count("SELECT COUNT(*) AS n FROM epg_programs"),
    count("SELECT COUNT(*) AS n FROM live WHERE matched_epg_id IS NOT NULL AND matched_epg_id != ''"),
  ]);
  return { programmes, matched };
}

/** Whether the back end refused a list of the last load as too large. */
export async function hasTooLargeLists(): Promise<boolean> {
  const raw = await getMeta("lastTooLargeLists");
  if (!raw) return false;
  try {
    const parsed = JSON.parse(raw);
    return Array.isArray(parsed) && parsed.length > 0;
  } catch {
    return false;
  }
}

export type CategoryKind = "movie" | "series" | "live";

/** The catalogue items per category key ("<id>::<kind>"). */
export function itemsPerCategory(ix: LightIndexes): Map<string, number> {
  const counts = new Map<string, number>();
  const add = (id: string, kind: CategoryKind) => counts.set(`${id}::${kind}`, (counts.get(`${id}::${kind}`) ?? 0) + 1);
  for (const m of ix.movies.values()) add(m.categoryId, "movie");
  for (const s of ix.series.values()) add(s.categoryId, "series");
  for (const l of ix.live.values()) add(l.categoryId, "live");
  return counts;
}
