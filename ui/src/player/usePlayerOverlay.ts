// What the application root hands the controls overlay, computed from the
// item playing and its series: the title, the content id, the series'
// metadata with its next episode, and the next and previous actions when
// such an episode exists. The key gives every film or episode a fresh
// overlay while a channel switch keeps the same one.
import { useMemo } from "react";
import { findAdjacentEpisode, findEpisodeSeason, isLiveItem, itemId, itemLabel } from "./playable";
import { usePlayer } from "./PlayerProvider";

export function usePlayerOverlay() {
  const player = usePlayer();
  const { currentlyPlaying: item, currentSeries: series, playNextEpisode, playPreviousEpisode } = player;
  return useMemo(() => {
    if (!item) return null;
    const live = isLiveItem(item);
    const id = itemId(item);
    const contentId = live || !(id > 0) ? null : String(id);
    const isEpisode =
      !live && item.episode_num !== undefined && (item.stream_id === undefined || item.stream_id === null || item.stream_id === "");
    let seriesMetadata = null;
    let hasNext = false;
    let hasPrev = false;
    if (isEpisode && series?.episodes) {
      const season = findEpisodeSeason(series.episodes, item.id);
      const num = Number(item.episode_num);
      const next = season === null ? null : findAdjacentEpisode(series.episodes, season, num, "next");
      const prev = season === null ? null : findAdjacentEpisode(series.episodes, season, num, "prev");
      hasNext = next !== null;
      hasPrev = prev !== null;
      const seriesTmdb = Number(series.tmdb ?? series.xtreamInfo?.tmdb_id ?? series.xtreamInfo?.tmdb);
      seriesMetadata = {
        seriesId: series.series_id,
        seriesName: series.tmdbTitle || series.name,
        seriesTmdbId: seriesTmdb > 0 ? seriesTmdb : undefined,
        seriesCover: series.cover,
        season: season ?? undefined,
        episode: num,
        nextEpisode: next
          ? {
              id: next.episode.id,
              season: next.seasonNumber,
              episode_num: next.episode.episode_num,
              title: next.episode.title,
              cover: typeof next.episode.info?.movie_image === "string" ? next.episode.info.movie_image : undefined,
            }
          : null,
      };
    }
    const tmdb = Number(item.tmdb ?? series?.tmdb);
    return {
      key: live ? "live-tv-player" : (contentId ?? "player"),
      title: itemLabel(item),
      contentId,
      tmdbId: tmdb > 0 ? tmdb : undefined,
      seriesMetadata,
      onNextEpisode: hasNext ? playNextEpisode : undefined,
      onPrevEpisode: hasPrev ? playPreviousEpisode : undefined,
    };
  }, [item, series, playNextEpisode, playPreviousEpisode]);
}
