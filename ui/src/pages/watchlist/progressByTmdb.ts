// Film progress by TMDB id, for the My List grid: the newest position of
// each film among the saved ones. Stands in until the player's progress
// module offers the same read.
import { getDatabase } from "../../database/SQLite";
import { shareOf, type ProgressRecord } from "../../player/PlaybackProgress";

export async function getProgressByTmdbIds(tmdbIds: readonly number[]): Promise<Map<number, ProgressRecord>> {
  const out = new Map<number, ProgressRecord>();
  const ids = [...new Set(tmdbIds.filter((n) => Number.isInteger(n) && n > 0))];
  if (ids.length === 0) return out;
  const db = await getDatabase();
  const rows = await db.select<{ tmdb_id: number; time_seconds: number; duration_seconds: number }>(
    `SELECT tmdb_id, time_seconds, duration_seconds FROM playback_progress
     WHERE content_type = 'movie' AND tmdb_id IN (${ids.map(() => "?").join(",")}) ORDER BY updated_at DESC`,
    ids,
  );
  for (const r of rows) {
    const id = Number(r.tmdb_id);
    if (out.has(id)) continue;
    const t = Number(r.time_seconds) || 0;
    const d = Number(r.duration_seconds) || 0;
    out.set(id, { timeSeconds: t, durationSeconds: d, progressPercent: Math.round(shareOf(t, d)) });
  }
  return out;
}
