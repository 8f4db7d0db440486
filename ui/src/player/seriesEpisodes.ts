// A series' episodes wherever the active source keeps them: a playlist
// series' own entries, else the panel's series information (its cache
// first) with the vault's credentials. The details page and the
// continue-watching row read them the same way.
import { cachedSeriesInfo, XtreamApiService, type SeriesInfo } from "../catalogue/XtreamApiService";
import { isM3uSource } from "../sources/sourceForm";
import { getCredentials } from "../vault/StorageService";
import { normalizeExtension, type EpisodeRecord } from "./playable";
import { readM3uSeriesEpisodes } from "./streamTargets";

export type SeasonEpisodes = Record<string, EpisodeRecord[]>;

/**
 * The episodes of a series by season; none without credentials or for a
 * playlist series without entries (a playlist has no panel to ask). A
 * failure of the panel reaches the caller.
 */
export async function loadSeriesEpisodes(seriesId: number | string): Promise<SeasonEpisodes> {
  const playlist = await readM3uSeriesEpisodes(seriesId);
  if (playlist) return playlist;
  const creds = await getCredentials();
  if (!creds || isM3uSource(creds)) return {};
  const info = (await new XtreamApiService(creds).getSeriesInfo(seriesId)) as SeriesInfo | null;
  const episodes = info && typeof info === "object" ? info.episodes : undefined;
  return (episodes ?? {}) as unknown as SeasonEpisodes;
}

/** An episode's container extension as the series cache lists it, without asking the panel. */
export async function cachedEpisodeExtension(seriesId: number | string, episodeId: number | string): Promise<string | undefined> {
  const info = await cachedSeriesInfo(seriesId);
  const found = Object.values(info?.episodes ?? {})
    .flat()
    .find((e) => String(e.id) === String(episodeId));
  return normalizeExtension(found?.container_extension);
}
