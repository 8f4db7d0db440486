// The picture and name of the next episode in the next-episode offer. The
// TMDB season of the series, read through the metadata client, gives the
// episode's still and name; without it, or without a match, the offer shows
// the provider's episode cover, else the series cover, and the catalogue
// title.
import { useEffect, useState } from "react";
import { createLogger, errorMessage } from "../../lib/logger";
import { tmdbService } from "../../metadata/TMDB";

const log = createLogger("nextEpisodeArt");
const STILL_BASE = "https://image.tmdb.org/t/p/w500";

/** An episode of a TMDB season, as its season record lists it. */
export interface TmdbSeasonEpisode {
  episode_number: number;
  name?: string | null;
  still_path?: string | null;
}

/** The episodes of one season of a TMDB series, or null when unknown. */
export type SeasonEpisodesLookup = (seriesTmdbId: number, season: number) => Promise<TmdbSeasonEpisode[] | null>;

/** The season's episodes from the metadata client (its season cache first). */
const seasonFromTmdb: SeasonEpisodesLookup = async (id, season) => {
  const reply = (await tmdbService.getSeasonDetailsWithFallback(id, season)) as { episodes?: unknown } | null;
  return Array.isArray(reply?.episodes) ? (reply.episodes as TmdbSeasonEpisode[]) : null;
};

let lookup: SeasonEpisodesLookup | null = seasonFromTmdb;

/** Replaces the season lookup (a test's stand-in); null takes it away. */
export function installSeasonEpisodesLookup(next: SeasonEpisodesLookup | null): void {
  lookup = next;
}

/** The season's episodes through the lookup; null when it was taken away. */
export function lookupSeasonEpisodes(seriesTmdbId: number, season: number): Promise<TmdbSeasonEpisode[] | null> {
  return lookup ? lookup(seriesTmdbId, season) : Promise.resolve(null);
}

export interface NextEpisodeArtInput {
  seriesTmdbId: number | undefined;
  season: number | undefined;
  episodeNumber: number | string | undefined;
  title: string | undefined;
  cover: string | undefined;
  seriesCover: string | undefined;
}

export interface NextEpisodeArt {
  image: string | null;
  name: string;
}

/** The still of the TMDB episode when there is one, else the provider's covers; its TMDB name, else the catalogue title. */
export function chooseNextEpisodeArt(input: NextEpisodeArtInput, tmdbEpisode: TmdbSeasonEpisode | null): NextEpisodeArt {
  const still = tmdbEpisode?.still_path ? `${STILL_BASE}${tmdbEpisode.still_path}` : "";
  return {
    image: still || input.cover || input.seriesCover || null,
    name: tmdbEpisode?.name || input.title || "",
  };
}

export function useNextEpisodeArt(input: NextEpisodeArtInput): NextEpisodeArt {
  const [episode, setEpisode] = useState<TmdbSeasonEpisode | null>(null);
  const { seriesTmdbId, season, episodeNumber } = input;
  useEffect(() => {
    setEpisode(null);
    const number = Number(episodeNumber);
    if (!lookup || !(Number(seriesTmdbId) > 0) || season === undefined || !Number.isFinite(number)) return;
    let current = true;
    lookupSeasonEpisodes(Number(seriesTmdbId), season)
      .then((episodes) => {
        if (current) setEpisode(episodes?.find((e) => Number(e.episode_number) === number) ?? null);
      })
      .catch((err) => log.warn("Season lookup failed:", errorMessage(err)));
    return () => {
      current = false;
    };
  }, [seriesTmdbId, season, episodeNumber]);
  return chooseNextEpisodeArt(input, episode);
}
