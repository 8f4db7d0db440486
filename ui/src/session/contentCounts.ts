// The catalogue figures the settings show: the counts of each kind, the
// share of titles with a TMDB id, and the share linked by title, counted
// again once a run of background links has settled.
import { useEffect, useMemo, useState } from "react";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { countTitleLinked } from "../metadata/titleLinks";
import { estimateUniqueTitles } from "../stores/Preferences";

const TITLE_LINK_COUNT_DELAY_MS = 2000;

export interface SettingsContentCounts {
  live: number;
  movies: number;
  series: number;
  tmdbMovies: number;
  tmdbSeries: number;
  uniqueMovies: number;
  uniqueSeries: number;
  tmdbMovieRate: number;
  tmdbSeriesRate: number;
  tmdbMovieTitleRate: number;
  tmdbSeriesTitleRate: number;
}

const rate = (part: number, total: number) => (total === 0 ? 0 : Math.round((100 * part) / total));

export function contentCounts(ix: LightIndexes, titleLinked: { movies: number; series: number }): SettingsContentCounts {
  let tmdbMovies = 0;
  let tmdbSeries = 0;
  for (const m of ix.movies.values()) if (m.tmdbId !== 0) tmdbMovies++;
  for (const s of ix.series.values()) if (s.tmdbId !== 0) tmdbSeries++;
  return {
    live: ix.live.size,
    movies: ix.movies.size,
    series: ix.series.size,
    tmdbMovies,
    tmdbSeries,
    uniqueMovies: estimateUniqueTitles(ix.moviesByTmdb.size, tmdbMovies, ix.movies.size),
    uniqueSeries: estimateUniqueTitles(ix.seriesByTmdb.size, tmdbSeries, ix.series.size),
    tmdbMovieRate: rate(tmdbMovies, ix.movies.size),
    tmdbSeriesRate: rate(tmdbSeries, ix.series.size),
    tmdbMovieTitleRate: rate(Math.min(titleLinked.movies, tmdbMovies), ix.movies.size),
    tmdbSeriesTitleRate: rate(Math.min(titleLinked.series, tmdbSeries), ix.series.size),
  };
}

/**
 * The figures of the catalogue shown (undefined without one), counted when first
 * asked for: only the settings read them, and counting walks every film and
 * series and the TMDB maps, which the main interface does not wait for.
 */
export function useSettingsContentCounts(lightIndexes: LightIndexes | null): () => SettingsContentCounts | undefined {
  const [titleLinked, setTitleLinked] = useState({ movies: 0, series: 0 });

  // Title links found later (by the background linking) change the settings' rates: on each My List
  // change the count is compared with the last one, and a changed count is taken 2 s later, once, so
  // that a run of links recomputes the counts once instead of at every link.
  useEffect(() => {
    if (!lightIndexes) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let last: { movies: number; series: number } | null = null;
    const take = (c: { movies: number; series: number }) => {
      last = c;
      setTitleLinked(c);
    };
    countTitleLinked()
      .then((c) => !cancelled && take(c))
      .catch(() => {});
    const onChange = () => {
      countTitleLinked()
        .then((c) => {
          if (cancelled || timer !== null || (last && c.movies === last.movies && c.series === last.series)) return;
          timer = setTimeout(() => {
            timer = null;
            countTitleLinked()
              .then((now) => !cancelled && take(now))
              .catch(() => {});
          }, TITLE_LINK_COUNT_DELAY_MS);
        })
        .catch(() => {});
    };
    window.addEventListener("watchlistUpdated", onChange);
    return () => {
      cancelled = true;
      if (timer !== null) clearTimeout(timer);
      window.removeEventListener("watchlistUpdated", onChange);
    };
  }, [lightIndexes]);

  return useMemo(() => {
    let counts: SettingsContentCounts | undefined;
    return () => (counts ??= lightIndexes ? contentCounts(lightIndexes, titleLinked) : undefined);
  }, [lightIndexes, titleLinked]);
}
