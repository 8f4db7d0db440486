// The continue-watching list: the newest viewings of films and episodes
// started but not finished, one entry per series (its latest viewing), and
// the next episode of an episode that was finished.
import { getDatabase } from "../database/SQLite";
import { createLogger, errorMessage } from "../lib/logger";
import { tmdbService } from "../metadata/TMDB";
import { shareOf, type PlaybackRow, type ResumeEntryRows } from "./PlaybackProgress";

const log = createLogger("SmartContinue");
const READ_ROWS = 100;
const MAX_ENTRIES = 30;
const POSTER_SIZE = "w342";

export interface ContinueWatchingEntry extends ResumeEntryRows {
  title: string;
  image: string;
  progress: number;
  timeSeconds: number;
  containerExtension?: string;
  episodeInfo?: { seasonNumber: number | null; episodeNumber: number | null; episodeId: string; isNextEpisode: boolean };
}

/** A stored position row with the names it is shown under (a local row may lack its TMDB id). */
interface Row extends Omit<PlaybackRow, "tmdb_id"> {
  tmdb_id: number | null;
  updated_at: number;
  display_name: string | null;
  poster_path: string | null;
}

const SEASON_EPISODE_TAIL = /\s+S\d+E\d+.*$/i;

export async function getContinueWatching(): Promise<ContinueWatchingEntry[]> {
  let rows: Row[];
  try {
    const db = await getDatabase();
    rows = await db.select<Row>(
      `SELECT p.*, c.display_name, c.poster_path FROM playback_progress p
       LEFT JOIN tmdb_details_cache c ON p.tmdb_id > 0 AND c.tmdb_id = p.tmdb_id AND c.season_number = 0
         AND c.type = CASE p.content_type WHEN 'movie' THEN 'movie' ELSE 'series' END
       ORDER BY p.updated_at DESC LIMIT ${READ_ROWS}`,
    );
  } catch (err) {
    log.error("getContinueWatching error:", errorMessage(err));
    return [];
  }
  const entries: ContinueWatchingEntry[] = [];
  const owners = new Map<string, ContinueWatchingEntry>();
  for (const row of rows) {
    if (entries.length >= MAX_ENTRIES) break;
    const share = shareOf(Number(row.time_seconds), Number(row.duration_seconds));
    const tmdb = Number(row.tmdb_id) || 0;
    const image = (row.poster_path && tmdbService.imageUrl(row.poster_path, POSTER_SIZE)) || (row.poster_url ?? "");
    const episode = row.content_type === "episode";
    let nextEpisode = false;
    if (share < 2) continue;
    if (share > 95) {
      if (!episode || !row.next_episode_id) continue;
      const n = Number(row.next_episode_id);
      if (!(n > 0)) continue;
      nextEpisode = true;
    }
    const keys: string[] = [];
    if (episode) {
      if (row.series_id !== null && row.series_id !== undefined) keys.push(`series_${row.series_id}`);
      if (tmdb > 0) keys.push(`series_tmdb_${tmdb}`);
      const titleKey = String(row.title ?? "")
        .replace(SEASON_EPISODE_TAIL, "")
        .trim()
        .toLowerCase();
      if (titleKey) keys.push(`title_${titleKey}`);
      if (keys.length === 0 || !keys[0].startsWith("series")) keys.unshift(`stream_${row.stream_id}`);
    } else keys.push(tmdb > 0 ? `movie_${tmdb}` : `stream_${row.stream_id}`);
    const holder = keys.map((k) => owners.get(k)).find((e) => e !== undefined);
    if (holder) {
      if (!holder.image && image) holder.image = image;
      continue;
    }
    const entry: ContinueWatchingEntry = {
      id: nextEpisode ? Number(row.next_episode_id) : Number(row.stream_id),
      type: episode ? "series" : "movie",
      title: row.display_name || row.title,
      image,
      progress: nextEpisode ? 0 : Math.round(share),
      lastWatched: Number(row.updated_at),
      tmdbId: tmdb,
      timeSeconds: nextEpisode ? 0 : Number(row.time_seconds),
    };
    if (row.container_extension) entry.containerExtension = row.container_extension;
    if (episode) {
      if (row.series_id !== null && row.series_id !== undefined) entry.seriesId = Number(row.series_id);
      entry.episodeInfo = {
        seasonNumber: nextEpisode ? (row.next_season ?? row.season_number) : row.season_number,
        episodeNumber: nextEpisode ? row.next_episode_number : row.episode_number,
        episodeId: nextEpisode ? String(row.next_episode_id) : String(row.stream_id),
        isNextEpisode: nextEpisode,
      };
    }
    entries.push(entry);
    for (const k of keys) owners.set(k, entry);
  }
  return entries;
}
