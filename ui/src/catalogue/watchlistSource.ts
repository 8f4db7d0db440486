// My List as the pages read and change it: the watchlist table of the
// account database, its items named from the catalogue (or the details
// cache), an item whose title left the catalogue reported as an orphan, and
// the "watchlistUpdated" event after every change.
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { showAppNotice } from "../lib/notices";
import { catalogIconUrl } from "./lightCatalogue";
import { currentIndexes } from "../metadata/titleLinks";
import { imageUrl } from "./metadataSource";
import type { LightIndexes } from "./lightIndexes";

export const WATCHLIST_EVENT = "watchlistUpdated";
const log = createLogger("Watchlist");

export type WatchKind = "movie" | "series";

export interface WatchlistItem {
  type: WatchKind;
  /** The saved catalogue id (stream id of a film, series id of a series). */
  id: number;
  tmdbId: number;
  name: string;
  posterUrl: string;
  addedAt: number;
  /** The title is no longer in the catalogue. */
  orphan: boolean;
  /** The catalogue id the title has now (the saved one, or the one of its TMDB id). */
  currentId: number;
}

interface Row {
  stream_id: number;
  tmdb_id: number | null;
  type: WatchKind;
  added_at: number;
  display_name: string | null;
  poster_path: string | null;
}

function notify(): void {
  window.dispatchEvent(new CustomEvent(WATCHLIST_EVENT));
}

/** The catalogue entry of a saved item: by its TMDB id when it has one, else by its id. */
function entryOf(ix: LightIndexes | null, type: WatchKind, id: number, tmdbId: number) {
  if (!ix) return undefined;
  const byTmdb = type === "movie" ? ix.moviesByTmdb : ix.seriesByTmdb;
  const byId = type === "movie" ? ix.movies : ix.series;
  if (tmdbId > 0) return byTmdb.get(tmdbId) ?? (byId.get(id)?.tmdbId === tmdbId ? byId.get(id) : undefined);
  return byId.get(id);
}

export async function getWatchlistItems(indexes: LightIndexes | null = currentIndexes()): Promise<WatchlistItem[]> {
  const db = await getDatabase();
  const rows = await db.select<Row>(
    `SELECT w.stream_id, w.tmdb_id, w.type, w.added_at, c.display_name, c.poster_path FROM watchlist w
     LEFT JOIN tmdb_details_cache c ON c.tmdb_id = w.tmdb_id AND w.tmdb_id > 0 AND c.season_number = 0
       AND c.type = w.type
     ORDER BY w.added_at DESC`,
  );
  return rows.map((r) => {
    const tmdbId = Number(r.tmdb_id ?? 0);
    const entry = entryOf(indexes, r.type, Number(r.stream_id), tmdbId);
    const poster = r.poster_path ? imageUrl(r.poster_path, "w342") : entry && indexes ? catalogIconUrl(entry, indexes.iconPrefixes) : "";
    return {
      type: r.type,
      id: Number(r.stream_id),
      tmdbId,
      name: r.display_name || entry?.name || "",
      posterUrl: poster,
      addedAt: Number(r.added_at),
      orphan: indexes !== null && entry === undefined,
      currentId: entry?.id ?? Number(r.stream_id),
    };
  });
}

/** Membership by TMDB id when it is known, else by the catalogue id. */
export async function isInWatchlist(streamId: number, tmdbId: number, type: WatchKind): Promise<boolean> {
  const db = await getDatabase();
  const rows =
    tmdbId > 0
      ? await db.select("SELECT 1 FROM watchlist WHERE tmdb_id = ? AND type = ? LIMIT 1", [tmdbId, type])
      : await db.select("SELECT 1 FROM watchlist WHERE stream_id = ? AND type = ? LIMIT 1", [streamId, type]);
  return rows.length > 0;
}

export async function removeFromWatchlist(streamId: number, tmdbId: number, type: WatchKind): Promise<void> {
  const db = await getDatabase();
  if (tmdbId > 0) await db.execute("DELETE FROM watchlist WHERE (tmdb_id = ? OR stream_id = ?) AND type = ?", [tmdbId, streamId, type]);
  else await db.execute("DELETE FROM watchlist WHERE stream_id = ? AND type = ?", [streamId, type]);
  notify();
}

/** Adds or removes the title; answers the new membership. */
export async function toggleWatchlist(streamId: number, tmdbId: number, type: WatchKind): Promise<boolean> {
  if (await isInWatchlist(streamId, tmdbId, type)) {
    await removeFromWatchlist(streamId, tmdbId, type);
    return false;
  }
  let id = streamId;
  if (id <= 0 && tmdbId > 0) id = entryOf(currentIndexes(), type, 0, tmdbId)?.id ?? 0;
  if (id <= 0) throw new Error("Ma liste : titre sans numéro de catalogue");
  const now = Date.now();
  const db = await getDatabase();
  await db.execute("INSERT OR REPLACE INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at) VALUES (?, ?, ?, ?, ?)", [
    id,
    tmdbId,
    type,
    now,
    now,
  ]);
  notify();
  return true;
}

/**
 * The toggle with its failure shown: the notice, then the membership read
 * back (null when that fails too).
 */
export async function toggleWatchlistWithNotice(streamId: number, tmdbId: number, type: WatchKind): Promise<boolean | null> {
  try {
    return await toggleWatchlist(streamId, tmdbId, type);
  } catch (err) {
    log.error("Ma liste non modifiée :", err);
    showAppNotice("common:watchlist_update_failed");
    try {
      return await isInWatchlist(streamId, tmdbId, type);
    } catch {
      return null;
    }
  }
}
