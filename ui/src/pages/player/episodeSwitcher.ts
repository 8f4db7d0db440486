// The in-player episode list's state and the rules its view draws by: open
// and close (Escape closes it), the season it opens on, the seasons of the
// picker, and what each episode item shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { devLog } from "../../stores/devLog";
import type { TmdbSeasonEpisode } from "./nextEpisodeArt";
import { findEpisodeSeason, type EpisodeRecord, type PlayerSeries } from "../../playback/playable";

const STILL_BASE = "https://image.tmdb.org/t/p/w342";

export function useEpisodeSwitcher() {
  const [isOpen, setOpen] = useState(false);
  const openRef = useRef(false);
  openRef.current = isOpen;

  const open = useCallback(() => {
    setOpen(true);
    devLog("player", "📺 Episode Switcher opened");
  }, []);
  const close = useCallback(() => {
    if (!openRef.current) return;
    setOpen(false);
    devLog("player", "📺 Episode Switcher closed");
  }, []);
  const toggle = useCallback(() => (openRef.current ? close() : open()), [open, close]);

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      e.preventDefault();
      close();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [isOpen, close]);

  return { isOpen, toggle, close };
}

/** The series' season keys in numeric order. */
export function seasonKeys(series: PlayerSeries | null | undefined): string[] {
  return Object.keys(series?.episodes ?? {})
    .filter((k) => Number.isFinite(Number(k)))
    .sort((a, b) => Number(a) - Number(b));
}

/**
 * The season to show: the one holding the playing episode; when it is not
 * found, the one already chosen, else the lowest season.
 */
export function openingSeason(series: PlayerSeries | null | undefined, playingId: unknown, selected: string): string {
  const found = playingId === undefined || playingId === null ? null : findEpisodeSeason(series?.episodes, playingId);
  if (found !== null) return seasonKeys(series).find((k) => Number(k) === found) ?? String(found);
  if (selected !== "") return selected;
  return seasonKeys(series)[0] ?? "";
}

export interface EpisodeItemView {
  number: number;
  active: boolean;
  /** The name to show after "E<n> - ", or null when neither the metadata nor the catalogue has one. */
  name: string | null;
  image: string;
  /** The running time as written by the provider, or null when unknown. */
  duration: string | null;
}

const present = (v: unknown): v is string | number => v !== undefined && v !== null && String(v).trim() !== "";

/** What one episode item shows, from the catalogue record and the metadata season (by episode number). */
export function episodeItemView(
  episode: EpisodeRecord,
  series: PlayerSeries,
  playingId: unknown,
  tmdbEpisodes: ReadonlyMap<number, TmdbSeasonEpisode>,
): EpisodeItemView {
  const parsed = Number(episode.episode_num);
  const number = present(episode.episode_num) && Number.isFinite(parsed) ? parsed : 1;
  const tmdb = tmdbEpisodes.get(number);
  const movieImage = typeof episode.info?.movie_image === "string" ? episode.info.movie_image : "";
  const still = tmdb?.still_path ? `${STILL_BASE}${tmdb.still_path}` : "";
  const name = tmdb?.name || episode.title || null;
  const duration = present(episode.info?.duration) ? episode.info.duration : present(episode.duration) ? episode.duration : null;
  return {
    number,
    active: present(playingId) && String(episode.id) === String(playingId),
    name,
    image: still || movieImage || series.cover || "",
    duration: duration === null ? null : String(duration),
  };
}
