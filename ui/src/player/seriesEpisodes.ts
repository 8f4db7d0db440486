// A series' episodes wherever the active source keeps them: a playlist
// series' own entries, else the panel's series information (its cache
// first) with the vault's credentials. The details page and the
// continue-watching row read them the same way.
import { cachedSeriesInfo, XtreamApiService, type SeriesInfo } from "../catalogue/XtreamApiService";
import { isM3uSource } from "../sources/sourceForm";
import { getCredentials } from "../vault/StorageService";
import { normalizeExtension, type EpisodeRecord } from "../playback/playable";
import { readM3uSeriesEpisodes } from "./streamTargets";

export type SeasonEpisodes = Record<string, EpisodeRecord[]>;

/**
 * The episodes of a series by season, and the plot the panel gives with them
 * (empty for a playlist); no episodes without credentials or for a playlist
 * series without entries (a playlist has no panel to ask). A failure of the
 * panel reaches the caller.
 */
export async function loadSeriesDetails(seriesId: number | string): Promise<{ episodes: SeasonEpisodes; plot: string }> {
  const playlist = await readM3uSeriesEpisodes(seriesId);
  if (playlist) return { episodes: playlist, plot: "" };
  const creds = await getCredentials();
  if (!creds || isM3uSource(creds)) return { episodes: {}, plot: "" };
  const info = (await new XtreamApiService(creds).getSeriesInfo(seriesId)) as SeriesInfo | null;
  const episodes = info && typeof info === "object" ? info.episodes : undefined;
  const about = info?.info as { plot?: unknown } | undefined;
  return {
    episodes: (episodes ?? {}) as unknown as SeasonEpisodes,
    plot: typeof about?.plot === "string" ? about.plot.trim() : "",
  };
}

/** The episodes of a series by season (see `loadSeriesDetails`). */
export async function loadSeriesEpisodes(seriesId: number | string): Promise<SeasonEpisodes> {
  return (await loadSeriesDetails(seriesId)).episodes;
}

/** An episode's container extension as the series cache lists it, without asking the panel. */
export async function cachedEpisodeExtension(seriesId: number | string, episodeId: number | string): Promise<string | undefined> {
  const info = await cachedSeriesInfo(seriesId);
  const found = Object.values(info?.episodes ?? {})
    .flat()
    .find((e) => String(e.id) === String(episodeId));
  return normalizeExtension(found?.container_extension);
}
