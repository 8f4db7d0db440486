// The dashboard's rows that come from the metadata lists: the base rows and
// the hero, then the genre rows, each read once per catalogue and language
// and kept in the module-level cache (recomputed quietly for a new
// catalogue), and the carousel preferences that choose them.
import { useEffect, useState } from "react";
import {
  BASE_LISTS,
  DASHBOARD_HERO_COUNT,
  DASHBOARD_ROW_LIMIT,
  baseKeyFor,
  buildHeroSlides,
  computeBaseRematch,
  currentGenresKey,
  dashboardCache,
  genreKeyFor,
  getDashboardCacheGeneration,
  installDashboardRematch,
  listIsCached,
  markDashboardLoaded,
  matchTmdbList,
  readGenreRows,
  readTmdbList,
  resetDashboardCache,
  sameBaseCatalog,
  storeBaseRows,
  storeGenreRows,
  subscribeDashboardCache,
  type BaseRows,
} from "../../metadata/dashboardCache";
import { type LightIndexes } from "../../catalogue/lightIndexes";
import { tmdbLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { perfMark } from "../../lib/perf";
import { tmdbAvailability } from "../../metadata/TMDB";
import { getCarouselPreferences } from "../../stores/Preferences";

const log = createLogger("Dashboard");

function rowsOfCache(): BaseRows {
  const c = dashboardCache;
  return {
    heroMovies: c.heroMovies,
    trending: c.trending,
    nowPlaying: c.nowPlaying,
    onTheAir: c.onTheAir,
    topRated: c.topRated,
    popular: c.popular,
  };
}

/** The base and genre rows for the catalogue shown, and whether they are still loading. */
export function useDashboardRows(lightIndexes: LightIndexes) {
  const [rows, setRows] = useState<BaseRows>(rowsOfCache);
  const [genres, setGenres] = useState(dashboardCache.genreCarousels);
  const [loading, setLoading] = useState(!dashboardCache.hasData);
  const [prefs, setPrefs] = useState(getCarouselPreferences);
  const [langTick, setLangTick] = useState(0);

  // The cache's subscriber: every install copies the rows.
  useEffect(
    () =>
      subscribeDashboardCache(() => {
        setRows(rowsOfCache());
        setGenres(dashboardCache.genreCarousels);
        if (dashboardCache.hasData) setLoading(false);
      }),
    [],
  );

  useEffect(() => {
    const onPrefs = () => setPrefs(getCarouselPreferences());
    const onLang = () => {
      resetDashboardCache();
      setRows(rowsOfCache());
      setLoading(true);
      setLangTick((n) => n + 1);
    };
    const onOnline = () => !dashboardCache.hasData && setLangTick((n) => n + 1);
    window.addEventListener("preferencesUpdated", onPrefs);
    window.addEventListener("tmdb-language-changed", onLang);
    window.addEventListener("online", onOnline);
    return () => {
      window.removeEventListener("preferencesUpdated", onPrefs);
      window.removeEventListener("tmdb-language-changed", onLang);
      window.removeEventListener("online", onOnline);
    };
  }, []);

  // The base rows and the hero.
  useEffect(() => {
    let live = true;
    const lang = tmdbLanguage();
    void (async () => {
      try {
        if (dashboardCache.hasData && dashboardCache.baseFor?.lang === lang) {
          setLoading(false);
          if (sameBaseCatalog(dashboardCache.baseFor, lightIndexes)) return;
          const generation = getDashboardCacheGeneration();
          try {
            const base = await computeBaseRematch(lightIndexes);
            installDashboardRematch({ generation, base, genres: null });
          } catch (err) {
            log.warn("Recalcul discret impossible, rangées actuelles gardées", err);
          }
          return;
        }
        if (!dashboardCache.hasData) setLoading(true);
        if (!(await tmdbAvailability())) {
          if (!live) return;
          setRows(rowsOfCache());
          setLoading(false);
          markDashboardLoaded();
          return;
        }
        const started = performance.now();
        const next: Partial<BaseRows> = {};
        await Promise.all(
          BASE_LISTS.map(async (l) => {
            try {
              const list = await readTmdbList(l.key, true);
              next[l.row] = list ? matchTmdbList(list, lightIndexes, l.mode, DASHBOARD_ROW_LIMIT) : [];
            } catch (err) {
              log.warn("Dashboard content load failed:", err);
              next[l.row] = [];
            }
          }),
        );
        const fetched = performance.now();
        const heroMovies = await buildHeroSlides(next.trending ?? [], lightIndexes, DASHBOARD_HERO_COUNT);
        const done = performance.now();
        log.info(
          `Dashboard base content loaded — fetch: ${Math.round(fetched - started)}ms, hero: ${Math.round(done - fetched)}ms, total: ${Math.round(done - started)}ms`,
        );
        if (!live) return;
        const loaded = { ...next, heroMovies } as BaseRows;
        setRows(loaded);
        setLoading(false);
        markDashboardLoaded();
        const allEmpty = BASE_LISTS.every((l) => loaded[l.row].length === 0);
        const anyCached = (await Promise.all(BASE_LISTS.map((l) => listIsCached(l.key)))).some(Boolean);
        if (allEmpty && !anyCached) return;
        const trendingCached = await listIsCached("trending");
        storeBaseRows(loaded, heroMovies.length === 0 && !trendingCached ? null : baseKeyFor(lightIndexes, lang));
        perfMark("home-data-ready");
      } catch (err) {
        log.error("Failed to load dashboard base content", err);
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [lightIndexes, langTick]);

  // The genre rows.
  const genresKey = JSON.stringify(prefs.enabledGenres);
  useEffect(() => {
    let live = true;
    const lang = tmdbLanguage();
    const enabled = prefs.enabledGenres;
    void (async () => {
      try {
        if (enabled.length === 0 || lightIndexes.movies.size === 0) return storeGenreRows(new Map(), null);
        if (!(await tmdbAvailability())) return live && setGenres(new Map());
        const key = dashboardCache.genreFor;
        if (key && key.lang === lang && key.genresKey === currentGenresKey()) {
          if (key.moviesId === genreKeyFor(lightIndexes, "", lang).moviesId) return live && setGenres(dashboardCache.genreCarousels);
          try {
            const generation = getDashboardCacheGeneration();
            const carousels = await readGenreRows(lightIndexes, enabled, false);
            installDashboardRematch({
              generation,
              base: null,
              genres: { carousels, key: genreKeyFor(lightIndexes, currentGenresKey(), lang) },
            });
          } catch (err) {
            log.warn("Recalcul discret des genres impossible, rangées actuelles gardées", err);
          }
          return;
        }
        const carousels = await readGenreRows(lightIndexes, enabled, true);
        if (live) storeGenreRows(carousels, genreKeyFor(lightIndexes, currentGenresKey(), lang));
      } catch (err) {
        log.error("Failed to load genre carousels", err);
      }
    })();
    return () => {
      live = false;
    };
    // The genre list is compared by its text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lightIndexes, genresKey, langTick]);

  return { rows, genres, loading, prefs };
}
