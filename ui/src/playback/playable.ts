// What the player plays: catalogue records of films, episodes and live
// channels as the views hand them over (never changed here), the series an
// episode belongs to, and the episode model shared by the overlay and lists.

export interface PlayableItem {
  stream_id?: number | string;
  id?: number | string;
  name?: string;
  title?: string;
  container_extension?: string;
  stream_type?: string;
  episode_num?: number | string;
  tmdb?: number | string;
  info?: { movie_image?: string; duration?: string | number; season?: number | string; [key: string]: unknown };
  stream_icon?: string;
  category_id?: string;
  epg_channel_id?: string;
  matched_epg_id?: string;
  match_method?: string;
  [key: string]: unknown;
}

export interface EpisodeRecord extends PlayableItem {
  id: number | string;
  episode_num: number | string;
  title: string;
}

export interface PlayerSeries {
  series_id: number | string;
  name: string;
  cover?: string;
  tmdb?: number | string;
  tmdbTitle?: string;
  xtreamInfo?: { tmdb_id?: unknown; tmdb?: unknown };
  episodes?: Record<string, EpisodeRecord[]>;
  [key: string]: unknown;
}

/** The next episode as the overlay's series record carries it (and the saved position records it). */
export interface NextEpisode {
  episodeId: number | string;
  seasonNumber: number;
  episodeNumber: number;
  episodeTitle: string;
  episodeCover?: string;
  containerExtension: string;
}

/** What the controls overlay knows of the series of the episode it plays. */
export interface SeriesMetadata {
  seriesId: number | string;
  tmdbId?: number;
  seriesName: string;
  seriesNameTmdb?: string;
  seriesCover?: string;
  seasonNumber: number;
  episodeNumber: number;
  episodeTitle: string;
  episodeId: number | string;
  containerExtension: string;
  nextEpisode: NextEpisode | null;
}

export interface PlayOptions {
  seriesId?: number | string;
  tmdbId?: number;
  tmdbTitle?: string;
  posterUrl?: string;
}

export interface StreamTarget {
  url: string;
  container: string;
  live: boolean;
}

/** The extension written by the provider: 1 to 8 letters or digits, one leading dot dropped, case kept. */
export function normalizeExtension(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const m = /^\.?([A-Za-z0-9]{1,8})$/.exec(value);
  return m ? m[1] : undefined;
}

export function isLiveItem(item: PlayableItem): boolean {
  return item.stream_type === "live";
}

export function isOnDemand(item: PlayableItem): boolean {
  return (
    (typeof item.container_extension === "string" && item.container_extension !== "") ||
    item.stream_type === "movie" ||
    (item.episode_num !== undefined && item.episode_num !== null && item.episode_num !== "")
  );
}

/** The stream id when present and not zero, else the episode id, as a number. */
export function itemId(item: PlayableItem): number {
  const sid = Number(item.stream_id);
  if (item.stream_id !== undefined && item.stream_id !== null && item.stream_id !== "" && sid !== 0) return sid;
  return Number(item.id);
}

export function itemLabel(item: PlayableItem): string {
  return item.name || item.title || "unknown";
}

export function findEpisodeSeason(seasons: Record<string, EpisodeRecord[]> | undefined, episodeId: unknown): number | null {
  if (!seasons) return null;
  const wanted = String(episodeId);
  for (const [season, list] of Object.entries(seasons)) {
    if (Array.isArray(list) && list.some((e) => String(e.id) === wanted)) {
      const n = Number(season);
      return Number.isFinite(n) ? n : null;
    }
  }
  return null;
}

const byNumber = (a: EpisodeRecord, b: EpisodeRecord) => Number(a.episode_num) - Number(b.episode_num);

export function findAdjacentEpisode(
  seasons: Record<string, EpisodeRecord[]> | undefined,
  season: number,
  episodeNum: number,
  direction: "next" | "prev",
): { episode: EpisodeRecord; seasonNumber: number } | null {
  if (!seasons) return null;
  const keys = Object.keys(seasons)
    .map(Number)
    .filter((n) => Number.isFinite(n))
    .sort((a, b) => a - b);
  const sortedOf = (s: number) => [...(seasons[String(s)] ?? [])].sort(byNumber);
  const list = sortedOf(season);
  const at = list.findIndex((e) => Number(e.episode_num) === Number(episodeNum));
  if (at < 0) return null;
  const step = direction === "next" ? 1 : -1;
  const neighbour = list[at + step];
  if (neighbour) return { episode: neighbour, seasonNumber: season };
  const other = keys[keys.indexOf(season) + step];
  if (other === undefined) return null;
  const otherList = sortedOf(other);
  if (otherList.length === 0) return null;
  return { episode: direction === "next" ? otherList[0] : otherList[otherList.length - 1], seasonNumber: other };
}
