// What the application root hands the controls overlay, computed from the
// item playing and its series: the title, the content id, the TMDB id, the
// series' record with its next episode, and the next and previous actions
// when such an episode exists. The key gives every film or episode a fresh
// overlay while a channel switch keeps the same one.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import {
  findAdjacentEpisode,
  findEpisodeSeason,
  isLiveItem,
  itemId,
  normalizeExtension,
  type EpisodeRecord,
  type PlayableItem,
  type PlayerSeries,
  type SeriesMetadata,
} from "../../playback/playable";
import { usePlayer } from "../../player/PlayerProvider";

const positive = (v: unknown): number | undefined => {
  const n = Number(v);
  return v !== undefined && v !== null && v !== "" && Number.isFinite(n) && n > 0 ? n : undefined;
};
const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

/** The item's TMDB id, else its series' (provider info first), else the film whose details are open. */
export function overlayTmdbId(item: PlayableItem, series: PlayerSeries | null, selectedMovieTmdbId?: number): number | undefined {
  return (
    positive(item.tmdb) ??
    positive(series?.xtreamInfo?.tmdb_id) ??
    positive(series?.xtreamInfo?.tmdb) ??
    positive(series?.tmdb) ??
    positive(selectedMovieTmdbId)
  );
}

/** The series record of an episode of a series whose episodes are known, else null. */
export function seriesMetadataOf(item: PlayableItem, series: PlayerSeries | null): SeriesMetadata | null {
  if (!series?.episodes) return null;
  const found = findEpisodeSeason(series.episodes, item.id);
  const seasonNumber = found ?? 1;
  const episodeNumber = Number(item.episode_num) || 0;
  const next = found === null ? null : findAdjacentEpisode(series.episodes, found, episodeNumber, "next");
  const episode = next?.episode as EpisodeRecord | undefined;
  return {
    seriesId: series.series_id,
    tmdbId: positive(series.xtreamInfo?.tmdb_id) ?? positive(series.xtreamInfo?.tmdb) ?? positive(series.tmdb),
    seriesName: series.name,
    seriesNameTmdb: series.tmdbTitle || undefined,
    seriesCover: series.cover || undefined,
    seasonNumber,
    episodeNumber,
    episodeTitle: text(item.title),
    episodeId: item.id ?? "",
    containerExtension: normalizeExtension(item.container_extension) ?? "ts",
    nextEpisode:
      next && episode
        ? {
            episodeId: episode.id,
            seasonNumber: next.seasonNumber,
            episodeNumber: Number(episode.episode_num) || 0,
            episodeTitle: text(episode.title),
            episodeCover: typeof episode.info?.movie_image === "string" && episode.info.movie_image ? episode.info.movie_image : undefined,
            containerExtension: normalizeExtension(episode.container_extension) ?? "ts",
          }
        : null,
  };
}

export function usePlayerOverlay(selectedMovieTmdbId?: number) {
  const { t } = useTranslation();
  const player = usePlayer();
  const { currentlyPlaying: item, currentSeries: series, playNextEpisode, playPreviousEpisode } = player;
  return useMemo(() => {
    if (!item) return null;
    const live = isLiveItem(item);
    const id = itemId(item);
    const contentId = live || !(id > 0) ? null : String(id);
    const isEpisode =
      !live && item.episode_num !== undefined && (item.stream_id === undefined || item.stream_id === null || item.stream_id === "");
    const seriesMetadata = isEpisode ? seriesMetadataOf(item, series) : null;
    let hasNext = false;
    let hasPrev = false;
    if (seriesMetadata && series?.episodes) {
      const season = findEpisodeSeason(series.episodes, item.id);
      hasNext = seriesMetadata.nextEpisode !== null;
      hasPrev = season !== null && findAdjacentEpisode(series.episodes, season, seriesMetadata.episodeNumber, "prev") !== null;
    }
    return {
      key: live ? "live-tv-player" : (contentId ?? "player"),
      title: text(item.title) || text(item.name) || t("common:playing_now"),
      contentId,
      tmdbId: overlayTmdbId(item, series, selectedMovieTmdbId),
      seriesMetadata,
      onNextEpisode: hasNext ? playNextEpisode : undefined,
      onPrevEpisode: hasPrev ? playPreviousEpisode : undefined,
    };
  }, [item, series, playNextEpisode, playPreviousEpisode, selectedMovieTmdbId, t]);
}
