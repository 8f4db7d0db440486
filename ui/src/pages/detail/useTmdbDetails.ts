// The metadata of a detail page: the cached details at once, else the
// request, whose result replaces the loading view no sooner than 600 ms after
// the page opened (or the language changed, which starts everything again).
// Without an id or without an answer the page works on the provider's data.
import { useEffect, useRef, useState } from "react";
import { parseTmdbId } from "../../catalogue/XtreamApiService";
import type { TmdbLogo } from "../../metadata/dashboardCache";
import { tmdbService } from "../../metadata/TMDB";
import { cacheMovieDetails, cacheSeriesDetails, getCachedDetails } from "../../metadata/TmdbCacheSqlite";
import { tmdbLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { lookupTitleTmdbId } from "../../metadata/titleLookup";

export type TmdbDetails = Record<string, unknown> & {
  id?: number;
  title?: string;
  name?: string;
  overview?: string;
  poster_path?: string | null;
  backdrop_path?: string | null;
  images?: { backdrops?: Array<{ file_path: string; iso_639_1: string | null }>; logos?: TmdbLogo[] };
};

export interface TmdbEpisode {
  episode_number: number;
  name?: string;
  overview?: string;
  still_path?: string | null;
  runtime?: number;
}

/** A metadata image address ("" without a path). */
export const imageUrl = (path: string | null | undefined, size = "w500"): string => tmdbService.imageUrl(path, size) ?? "";

export const HOLD_MS = 600;
export type LoadingState = "loading" | "ready" | "fallback";

interface Fetcher {
  kind: "movie" | "series";
  fetch(id: number): Promise<TmdbDetails | null>;
  store(id: number, details: TmdbDetails): Promise<void>;
  languageLog: string;
  errorLog: string;
}

/**
 * The held state machine shared by both hooks: `show` applies a state now
 * when it comes from the cache, else not before the hold has passed since
 * `start`.
 */
function useHeldDetails(tmdbId: number, fetcher: Fetcher, log: ReturnType<typeof createLogger>) {
  const [details, setDetails] = useState<TmdbDetails | null>(null);
  const [state, setState] = useState<LoadingState>(tmdbId > 0 ? "loading" : "fallback");
  const [restart, setRestart] = useState(0);
  const started = useRef(0);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    started.current = performance.now();
    const onLanguage = () => {
      if (pending.current) clearTimeout(pending.current);
      pending.current = null;
      setDetails(null);
      setState("loading");
      started.current = performance.now();
      setRestart((n) => n + 1);
    };
    window.addEventListener("tmdb-language-changed", onLanguage);
    return () => window.removeEventListener("tmdb-language-changed", onLanguage);
  }, []);

  useEffect(() => {
    let live = true;
    const apply = (d: TmdbDetails | null, s: LoadingState, held: boolean) => {
      const run = () => {
        if (!live) return;
        pending.current = null;
        setDetails(d);
        setState(s);
      };
      const wait = held ? HOLD_MS - (performance.now() - started.current) : 0;
      if (wait <= 0) run();
      else pending.current = setTimeout(run, wait);
    };
    if (tmdbId <= 0) {
      setState("fallback");
      return;
    }
    void (async () => {
      let cached: TmdbDetails | null = null;
      try {
        cached = await getCachedDetails<TmdbDetails>(tmdbId, fetcher.kind);
      } catch (err) {
        log.warn("Cache TMDB illisible, passage par l’API :", err);
      }
      if (cached && (fetcher.kind === "series" || (cached.images?.backdrops?.length ?? 0) > 0)) return apply(cached, "ready", false);
      const lang = tmdbLanguage();
      try {
        const answer = await fetcher.fetch(tmdbId);
        if (tmdbLanguage() !== lang) return log.info(fetcher.languageLog);
        if (!answer) return apply(null, "fallback", true);
        await fetcher.store(tmdbId, answer);
        apply(answer, "ready", true);
      } catch (err) {
        log.warn(fetcher.errorLog, err);
        apply(cached, cached ? "ready" : "fallback", true);
      }
    })();
    return () => {
      live = false;
      if (pending.current) clearTimeout(pending.current);
      pending.current = null;
    };
    // The fetcher is a constant of its hook.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tmdbId, restart]);

  return { details, loadingState: state, restart };
}

const movieLog = createLogger("useTmdbMovie");
const MOVIE_FETCHER: Fetcher = {
  kind: "movie",
  fetch: (id) => tmdbService.getMovieDetails(id) as Promise<TmdbDetails | null>,
  store: (id, details) => cacheMovieDetails(id, details),
  languageLog: "Language changed during fetch, discarding result",
  errorLog: "API Error:",
};

/** The film's TMDB id (given, else the version's, else a title lookup) and its details. */
export function useTmdbMovie(firstVersion: { stream_id: number | string; tmdb?: unknown } | undefined, tmdbId: number) {
  const own = tmdbId > 0 ? tmdbId : parseTmdbId(firstVersion?.tmdb);
  const streamId = Number(firstVersion?.stream_id ?? 0);
  const [looked, setLooked] = useState<{ streamId: number; tmdbId: number } | null>(null);
  const [lookupDone, setLookupDone] = useState(own > 0 || !(streamId > 0));
  useEffect(() => {
    if (own > 0 || !(streamId > 0)) return;
    let live = true;
    setLookupDone(false);
    lookupTitleTmdbId("movie", streamId)
      .then(
        (id) => live && setLooked({ streamId, tmdbId: id }),
        () => undefined,
      )
      .finally(() => live && setLookupDone(true));
    return () => {
      live = false;
    };
  }, [own, streamId]);
  const resolved = own > 0 ? own : looked?.streamId === streamId ? looked.tmdbId : 0;
  const held = useHeldDetails(resolved, MOVIE_FETCHER, movieLog);
  const loadingState: LoadingState = resolved <= 0 ? (lookupDone ? "fallback" : "loading") : held.loadingState;
  return { details: resolved > 0 ? held.details : null, resolvedTmdbId: resolved, loadingState };
}

const seriesLog = createLogger("useTmdbSeries");
const SERIES_FETCHER: Fetcher = {
  kind: "series",
  fetch: (id) => tmdbService.getTvDetails(id) as Promise<TmdbDetails | null>,
  store: (id, details) => cacheSeriesDetails(id, details),
  languageLog: "Language changed during details fetch, discarding",
  errorLog: "Error fetching:",
};

export function seriesTmdbId(series: Record<string, unknown>): number {
  const info = series.xtreamInfo as Record<string, unknown> | undefined;
  for (const v of [info?.tmdb_id, series.tmdb_id, series.tmdb]) {
    const id = parseTmdbId(v);
    if (id > 0) return id;
  }
  return 0;
}

/** The series' details and the metadata episodes of one season (by episode number). */
export function useTmdbSeries(series: Record<string, unknown> & { series_id: number | string }, season: number) {
  const own = seriesTmdbId(series);
  const [looked, setLooked] = useState(0);
  const [lookupDone, setLookupDone] = useState(own > 0);
  useEffect(() => {
    if (own > 0) return;
    let live = true;
    lookupTitleTmdbId("series", Number(series.series_id))
      .then(
        (id) => live && setLooked(id),
        () => undefined,
      )
      .finally(() => live && setLookupDone(true));
    return () => {
      live = false;
    };
  }, [own, series.series_id]);
  const tmdbId = own > 0 ? own : looked;
  const held = useHeldDetails(tmdbId, SERIES_FETCHER, seriesLog);
  const [episodes, setEpisodes] = useState<Map<number, TmdbEpisode>>(new Map());
  const [isSeasonLoading, setSeasonLoading] = useState(false);
  useEffect(() => {
    setEpisodes(new Map());
    if (tmdbId <= 0) return;
    let live = true;
    setSeasonLoading(true);
    (tmdbService.getSeasonDetailsWithFallback(tmdbId, season) as Promise<{ episodes?: TmdbEpisode[] } | null>)
      .then(
        (s) => live && setEpisodes(new Map((Array.isArray(s?.episodes) ? s.episodes : []).map((e) => [e.episode_number, e]))),
        (err) => seriesLog.warn(`Season ${season} not available on TMDB, using Xtream data`, err),
      )
      .finally(() => live && setSeasonLoading(false));
    return () => {
      live = false;
    };
  }, [tmdbId, season, held.restart]);
  const loadingState: LoadingState = tmdbId <= 0 ? (lookupDone ? "fallback" : "loading") : held.loadingState;
  return { tmdbId, details: held.details, currentSeasonEpisodes: episodes, loadingState, isSeasonLoading };
}

const TAGS: Record<"fr" | "en", string[]> = { fr: ["FR", "VF", "FRENCH"], en: ["EN", "VO", "ENGLISH", "ENG"] };
const hasWord = (name: string, words: readonly string[]) => {
  const upper = name.toUpperCase();
  return words.some((w) => new RegExp(`(^|[^A-Z0-9])${w}([^A-Z0-9]|$)`).test(upper));
};

/** The version to show first: one tagged with the interface language, else "MULTI", else the first. */
export function pickVersionByLanguage<V extends { name: string }>(versions: readonly V[], lang: "fr" | "en"): V | undefined {
  return versions.find((v) => hasWord(v.name, TAGS[lang])) ?? versions.find((v) => hasWord(v.name, ["MULTI"])) ?? versions[0];
}
