// The home tab: the hero banner, the switch between suggestions, films and
// series, and the rows of the mode shown. Suggestion rows come from the
// module-level cache (useDashboardRows.ts: recomputed quietly for a new
// catalogue); the user's own rows (useUserRows.ts: continue watching, My
// List) and the week's novelties are read apart.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import type { CarouselItem } from "../../components/carousel/CarouselCard";
import { LazyDashboardRow } from "../../components/carousel/CarouselRows";
import { WatchlistAccessContext, type WatchlistAccess } from "../../components/carousel/watchlistAccess";
import { isDashboardReloading, type HeroSlide, type MatchedTitle } from "../../metadata/dashboardCache";
import { catalogIconUrl } from "../../catalogue/lightCatalogue";
import { getEntriesByTmdbId, type LightIndexes } from "../../catalogue/lightIndexes";
import { WATCHLIST_UPDATED, isInWatchlist, toggleWatchlistWithNotice, type WatchlistItem } from "../../watchlist/Watchlist";
import { interfaceLanguage } from "../../i18n";
import { cleanDisplayTitle } from "../../lib/displayTitle";
import { createLogger } from "../../lib/logger";
import { getMovieDetail } from "../../metadata/DetailFetcher";
import { setDashboardMemoryReset } from "../../navigation/pageHooks";
import { wasRenamedSinceLink } from "../../metadata/titleLinks";
import { clearUnavailableResume } from "../../playback/PlaybackProgress";
import type { PlayerSeries } from "../../playback/playable";
import { currentPlayer, usePlayer, type PlayerValue } from "../../player/PlayerProvider";
import { cachedEpisodeExtension, loadSeriesEpisodes } from "../../player/seriesEpisodes";
import { schedulePurgeAfterScroll } from "../../playback/MemoryPurge";
import { type ContinueWatchingEntry } from "../../playback/SmartContinue";
import { devLog } from "../../stores/devLog";
import { DASHBOARD_CAROUSELS, genreName, getDashboardDefaultMode } from "../../stores/Preferences";
import { getThisWeekMovies, getThisWeekSeries, resumeAvailability, type CategoryRow } from "./dashboardRows";
import { useTitleLinking } from "./useTitleLinking";
import { HeroBanner } from "./HeroBanner";
import { LightCategoryRows } from "./LightCategoryRows";
import { useDashboardRows } from "./useDashboardRows";
import { useUserRows } from "./useUserRows";

const log = createLogger("Dashboard");
const ROW_GAP = 1.75;
const EAGER_ROWS = 5;
const SWITCH_MS = 200;

export type DashboardMode = "suggestions" | "films" | "series";
const MODES: DashboardMode[] = ["suggestions", "films", "series"];
const MODE_ICONS: Record<DashboardMode, string> = { suggestions: "✦", films: "🎬", series: "📺" };
const isMode = (v: unknown): v is DashboardMode => MODES.includes(v as DashboardMode);

// Per-mode memory: the last mode shown and one scroll offset per mode.
let rememberedMode: DashboardMode | null = null;
const savedScroll: Record<DashboardMode, number> = { suggestions: 0, films: 0, series: 0 };
function forgetMemory() {
  rememberedMode = null;
  for (const m of MODES) savedScroll[m] = 0;
}
function rememberMode(mode: DashboardMode) {
  rememberedMode = mode;
}
function saveScroll(mode: DashboardMode, top: number) {
  savedScroll[mode] = top;
}
setDashboardMemoryReset(forgetMemory);

export interface DashboardPageProps {
  lightIndexes: LightIndexes;
  iptvStatus: string;
  heroPaused: boolean;
  onNavigateToContent(kind: "movie" | "series", ids: { tmdbId: number; streamId?: number; seriesId?: number }): void;
  onOpenCategoryDetail(categoryId: string, categoryName: string, items: unknown[], type: "movies" | "series"): void;
  onSearchTitle?(title: string): void;
}

const watchlistAccess: WatchlistAccess = { isInWatchlist, toggle: toggleWatchlistWithNotice, event: WATCHLIST_UPDATED };

const ratingText = (r: number) => (r ? `★ ${r.toFixed(1)}` : undefined);

/** Whether the provider renamed a catalogue title since the page linked it by its name. */
function renamedSinceLink(ix: LightIndexes, kind: "movie" | "series", id: number): boolean {
  const entry = kind === "movie" ? ix.movies.get(id) : ix.series.get(id);
  return entry !== undefined && wasRenamedSinceLink(entry);
}

type EpisodeInfo = NonNullable<ContinueWatchingEntry["episodeInfo"]>;

/**
 * Plays a continue-watching episode at once (a next episode from its start,
 * its extension from the series cache), then loads the series' episodes in
 * the background and hands them to the player, so that the overlay gets its
 * next and previous episodes, its episode list and its next-episode offer.
 */
async function playResumedEpisode(player: PlayerValue, entry: ContinueWatchingEntry, seriesId: number, info: EpisodeInfo, image: string) {
  let extension = entry.containerExtension;
  if (info.isNextEpisode) {
    try {
      extension = (await cachedEpisodeExtension(seriesId, info.episodeId)) ?? extension;
      log.info("[continueItems] Next episode ext resolved:", extension ?? "none");
    } catch (err) {
      log.warn("[continueItems] Episode ext lookup failed:", err);
    }
  }
  const series: PlayerSeries = { series_id: seriesId, name: entry.title, cover: image || undefined, tmdb: entry.tmdbId || undefined };
  const episodes = loadSeriesEpisodes(seriesId);
  // The rejection is handled below, once the play has started.
  episodes.catch(() => undefined);
  await player.play(
    { id: info.episodeId, episode_num: info.episodeNumber ?? 0, title: entry.title, container_extension: extension, tmdb: entry.tmdbId },
    series,
    info.isNextEpisode ? 0 : entry.timeSeconds,
    { seriesId, tmdbId: entry.tmdbId || undefined, posterUrl: image || undefined },
  );
  try {
    const loaded = await episodes;
    // Only while the player still holds this series (no other title was started meanwhile).
    const now = currentPlayer();
    if (now && now.currentSeries === series) now.setCurrentSeries({ ...series, episodes: loaded });
  } catch (err) {
    log.warn("[continueItems] Background series info load failed:", err);
  }
}

type Unavailable =
  { scope: "watchlist"; item: WatchlistItem; title: string } | { scope: "resume"; entry: ContinueWatchingEntry; title: string };

function DashboardPageView({
  lightIndexes,
  iptvStatus,
  heroPaused,
  onNavigateToContent,
  onOpenCategoryDetail,
  onSearchTitle,
}: DashboardPageProps) {
  const { t } = useTranslation();
  const player = usePlayer();
  const [mode, setMode] = useState<DashboardMode>(
    () => rememberedMode ?? (isMode(getDashboardDefaultMode()) ? (getDashboardDefaultMode() as DashboardMode) : "suggestions"),
  );
  const { rows, genres, loading, prefs } = useDashboardRows(lightIndexes);
  const { continueList, watchlist, dropContinue } = useUserRows(lightIndexes);
  const [switching, setSwitching] = useState(false);
  const [unavailable, setUnavailable] = useState<Unavailable | null>(null);
  const [weekTick, setWeekTick] = useState(0);
  const linking = useTitleLinking(lightIndexes, loading, () => setWeekTick((n) => n + 1));
  const pageRef = useRef<HTMLDivElement | null>(null);

  const open = useCallback(
    (m: { type: "movie" | "series"; id: number; tmdbId: number }) =>
      onNavigateToContent(m.type, m.type === "movie" ? { tmdbId: m.tmdbId, streamId: m.id } : { tmdbId: m.tmdbId, seriesId: m.id }),
    [onNavigateToContent],
  );

  const matchedItems = useCallback(
    (list: readonly MatchedTitle[]): CarouselItem[] =>
      list.map((m) => ({
        id: `${m.type}-${m.id}`,
        title: m.title,
        image: m.image,
        overlayText: ratingText(m.rating),
        mediaType: m.type,
        overview: m.overview,
        tmdbId: m.tmdbId,
        streamId: m.id,
        onClick: () => open(m),
      })),
    [open],
  );

  const playResume = useCallback(
    async (entry: ContinueWatchingEntry, relinked: { id: number; containerExt?: string } | null, image: string) => {
      if (entry.type === "series") {
        if (!entry.episodeInfo) {
          if (entry.seriesId === undefined) return log.warn("[continueItems] Cannot navigate: series entry without seriesId");
          return onNavigateToContent("series", { tmdbId: entry.tmdbId, seriesId: relinked?.id ?? entry.seriesId });
        }
        if (relinked) return onNavigateToContent("series", { tmdbId: entry.tmdbId, seriesId: relinked.id });
        if (entry.seriesId === undefined) return log.warn("[continueItems] Cannot navigate: series entry without seriesId");
        return playResumedEpisode(player, entry, entry.seriesId, entry.episodeInfo, image);
      }
      const id = relinked?.id ?? entry.id;
      let ext = relinked ? relinked.containerExt : entry.containerExtension;
      if (!ext) {
        try {
          ext = (await getMovieDetail(id))?.container_extension;
        } catch (err) {
          log.warn("[continueItems] getMovieDetail fallback failed:", err);
        }
      }
      await player.play({ stream_id: id, name: entry.title, container_extension: ext, tmdb: entry.tmdbId }, null, entry.timeSeconds, {
        tmdbId: entry.tmdbId || undefined,
      });
    },
    [player, onNavigateToContent],
  );

  const continueItems = useMemo((): CarouselItem[] => {
    return continueList.map((entry) => {
      const availability = resumeAvailability(entry, lightIndexes, (id) => renamedSinceLink(lightIndexes, entry.type, id));
      const title = cleanDisplayTitle(entry.title);
      const info = entry.episodeInfo;
      const episodeLabel = info
        ? `${info.isNextEpisode ? "▶ " : ""}${(info.seasonNumber ?? 0) > 0 ? `S${info.seasonNumber}` : ""}E${info.episodeNumber ?? ""}`
        : undefined;
      if (availability.state === "unavailable") {
        return {
          id: `continue-${entry.type}-${entry.id}`,
          title,
          image: entry.image,
          overlayText: t("navigation:unavailable_badge"),
          progress: entry.progress,
          unavailable: true,
          onClick: () => {
            devLog("data", "[continueItems] Titre introuvable chez le fournisseur, lecture refusée", { id: entry.id });
            setUnavailable({ scope: "resume", entry, title });
          },
        };
      }
      const relinked =
        availability.state === "relinked"
          ? { id: availability.id, containerExt: (availability.entry as { containerExt?: string }).containerExt }
          : null;
      const catalogueEntry =
        entry.type === "movie"
          ? lightIndexes.movies.get(relinked?.id ?? entry.id)
          : lightIndexes.series.get(relinked?.id ?? entry.seriesId ?? -1);
      const image = entry.image || (catalogueEntry ? catalogIconUrl(catalogueEntry, lightIndexes.iconPrefixes) : "");
      return {
        id: `continue-${entry.type}-${entry.id}`,
        title,
        image,
        overlayText: episodeLabel,
        progress: entry.progress,
        showPlayButton: true,
        onClick: () => void playResume(entry, relinked, image),
      };
    });
  }, [continueList, lightIndexes, playResume, t]);

  const watchlistItems = useMemo(
    (): CarouselItem[] =>
      watchlist.map((w) => {
        const title = cleanDisplayTitle(w.name) || t("navigation:unknown_title");
        if (w.isOrphan)
          return {
            id: `watchlist-${w.type}-${w.stream_id}`,
            title,
            image: w.posterUrl,
            overlayText: t("navigation:unavailable_badge"),
            unavailable: true,
            onClick: () => setUnavailable({ scope: "watchlist", item: w, title: cleanDisplayTitle(w.name) }),
          };
        return {
          id: `watchlist-${w.type}-${w.stream_id}`,
          title,
          image: w.posterUrl,
          mediaType: w.type,
          tmdbId: w.tmdb_id || undefined,
          streamId: w.stream_id,
          inWatchlist: true,
          onClick: () => open({ type: w.type, id: w.stream_id, tmdbId: w.tmdb_id }),
        };
      }),
    [watchlist, open, t],
  );

  const weekItems = useMemo(() => {
    const cards = (kind: "movie" | "series") =>
      (kind === "movie" ? getThisWeekMovies : getThisWeekSeries)(lightIndexes, 20, prefs.filterExoticScripts).map((e): CarouselItem => ({
        id: `week-${kind}-${e.id}`,
        title: cleanDisplayTitle(e.name),
        image: catalogIconUrl(e, lightIndexes.iconPrefixes),
        mediaType: kind,
        tmdbId: e.tmdbId,
        streamId: e.id,
        onClick: () => open({ type: kind, id: e.id, tmdbId: e.tmdbId }),
      }));
    return { movies: cards("movie"), series: cards("series") };
    // weekTick: novelties linked by title since (the entries change in place).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lightIndexes, prefs.filterExoticScripts, open, weekTick]);

  const listItems = useMemo(
    () => ({
      trending: matchedItems(rows.trending),
      nowPlaying: matchedItems(rows.nowPlaying),
      onTheAir: matchedItems(rows.onTheAir),
      topRated: matchedItems(rows.topRated),
      popular: matchedItems(rows.popular),
    }),
    [rows.trending, rows.nowPlaying, rows.onTheAir, rows.topRated, rows.popular, matchedItems],
  );
  const genreItems = useMemo(() => [...genres.entries()].map(([g, list]) => [g, matchedItems(list)] as const), [genres, matchedItems]);

  const suggestionRows = useMemo(() => {
    const lang = interfaceLanguage();
    const popularLabel = DASHBOARD_CAROUSELS.find((c) => c.id === "popular")?.[lang] ?? "Popular";
    const all: Array<{ id: string; title: string; items: CarouselItem[]; loading?: boolean }> = [
      { id: "trending", title: t("dashboard:carousel_trending"), items: listItems.trending, loading: loading || linking },
      { id: "continue", title: t("dashboard:carousel_continue"), items: continueItems },
      { id: "nowPlaying", title: t("dashboard:carousel_recent_movies"), items: listItems.nowPlaying, loading: loading || linking },
      { id: "onTheAir", title: t("dashboard:carousel_recent_series"), items: listItems.onTheAir, loading: loading || linking },
      { id: "watchlist", title: t("dashboard:carousel_watchlist"), items: watchlistItems },
      { id: "topRated", title: t("dashboard:carousel_top_rated"), items: listItems.topRated, loading: loading || linking },
      { id: "popular", title: popularLabel, items: listItems.popular, loading: loading || linking },
      ...genreItems
        .filter(([, items]) => items.length > 0)
        .map(([g, items]) => ({ id: `genre_${g}`, title: genreName(g) || `Genre ${g}`, items })),
      { id: "thisWeekMovies", title: t("dashboard:carousel_new_movies_this_week"), items: weekItems.movies },
      { id: "thisWeekSeries", title: t("dashboard:carousel_new_series_this_week"), items: weekItems.series },
    ];
    return all.filter((r) => !prefs.disabledCarousels.includes(r.id) && (r.items.length > 0 || r.loading));
  }, [t, listItems, continueItems, watchlistItems, genreItems, weekItems, prefs.disabledCarousels, loading, linking]);

  // Modes and their scroll memory.
  const switchMode = (next: DashboardMode) => {
    if (switching || next === mode) return;
    saveScroll(mode, pageRef.current?.scrollTop ?? 0);
    setSwitching(true);
    rememberMode(next);
    setTimeout(() => {
      setMode(next);
      requestAnimationFrame(() => setSwitching(false));
    }, SWITCH_MS);
  };
  useEffect(() => {
    const el = pageRef.current;
    if (el && !loading) el.scrollTop = savedScroll[mode];
  }, [mode, loading]);
  useEffect(() => {
    const el = pageRef.current;
    if (!el) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onScroll = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        saveScroll(mode, el.scrollTop);
        // Scrolling settled: the memory policy trims the web view a moment later.
        schedulePurgeAfterScroll();
      }, 120);
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      if (timer) clearTimeout(timer);
      saveScroll(mode, el.scrollTop);
      el.removeEventListener("scroll", onScroll);
    };
  }, [mode]);
  useEffect(() => {
    const reset = () => {
      forgetMemory();
      const m = getDashboardDefaultMode();
      setMode(isMode(m) ? m : "suggestions");
      pageRef.current?.scrollTo({ top: 0 });
    };
    window.addEventListener("dashboard-reset-to-default", reset);
    return () => window.removeEventListener("dashboard-reset-to-default", reset);
  }, []);

  const onItemClick = useCallback(
    (kind: "movie" | "series") => (id: number, tmdbId: number | undefined) =>
      onNavigateToContent(kind, kind === "movie" ? { tmdbId: tmdbId ?? 0, streamId: id } : { tmdbId: tmdbId ?? 0, seriesId: id }),
    [onNavigateToContent],
  );
  const filmClick = useMemo(() => onItemClick("movie"), [onItemClick]);
  const seriesClick = useMemo(() => onItemClick("series"), [onItemClick]);
  const onSeeAll = useCallback(
    (kind: "movies" | "series") => (c: CategoryRow) => {
      const records = c.titles.map((e) =>
        kind === "movies"
          ? {
              name: e.name,
              stream_id: e.id,
              tmdb: e.tmdbId,
              stream_icon: catalogIconUrl(e, lightIndexes.iconPrefixes),
              category_id: e.categoryId,
            }
          : {
              name: e.name,
              series_id: e.id,
              tmdb: e.tmdbId,
              cover: catalogIconUrl(e, lightIndexes.iconPrefixes),
              category_id: e.categoryId,
            },
      );
      onOpenCategoryDetail(c.id, c.name, records, kind);
    },
    [lightIndexes, onOpenCategoryDetail],
  );
  const filmSeeAll = useMemo(() => onSeeAll("movies"), [onSeeAll]);
  const seriesSeeAll = useMemo(() => onSeeAll("series"), [onSeeAll]);

  const heroPlay = useCallback(
    async (slide: HeroSlide) => {
      const versions = getEntriesByTmdbId(lightIndexes, slide.tmdbId, "movie");
      const words = interfaceLanguage() === "fr" ? ["FR", "VF", "FRENCH"] : ["EN", "VO", "ENGLISH", "ENG"];
      const has = (name: string, list: string[]) => list.some((w) => new RegExp(`\\b${w}\\b`).test(name.toUpperCase()));
      const chosen = versions.find((v) => has(v.name, words)) ?? versions.find((v) => has(v.name, ["MULTI"])) ?? versions[0];
      const record = await getMovieDetail(chosen?.id ?? slide.id);
      if (record) await player.play({ ...record }, null, undefined, { tmdbId: slide.tmdbId });
      else open({ type: "movie", id: slide.id, tmdbId: slide.tmdbId });
    },
    [lightIndexes, player, open],
  );

  const closeDialog = () => setUnavailable(null);
  const removeUnavailable = async () => {
    const u = unavailable;
    setUnavailable(null);
    if (!u) return;
    if (u.scope === "watchlist") await toggleWatchlistWithNotice(u.item.stream_id, u.item.tmdb_id, u.item.type);
    else {
      await clearUnavailableResume(u.entry);
      dropContinue(u.entry);
    }
  };
  const suffix = unavailable?.scope === "resume" ? "_resume" : "";

  return (
    <WatchlistAccessContext.Provider value={watchlistAccess}>
      <div className="dashboard-page scrollbar-thin" ref={pageRef} data-mode={mode}>
        <ConfirmDialog
          isOpen={unavailable !== null}
          title={t("navigation:unavailable_title")}
          message={
            unavailable?.title
              ? t(`navigation:unavailable_message${suffix}`, { title: unavailable.title })
              : t(`navigation:unavailable_message_unknown${suffix}`)
          }
          confirmText={t("navigation:unavailable_remove")}
          cancelText={t("navigation:unavailable_close")}
          danger
          extraAction={
            unavailable?.title && onSearchTitle
              ? {
                  label: t("navigation:unavailable_search"),
                  onClick: () => {
                    const title = unavailable.title;
                    setUnavailable(null);
                    onSearchTitle(title);
                  },
                }
              : undefined
          }
          onConfirm={() => void removeUnavailable()}
          onCancel={closeDialog}
        />
        {iptvStatus !== "ok" && (
          <div className="dashboard-status-alert" role="alert">
            <span aria-hidden="true">⚠️</span> {t("dashboard:source_instability_message")}
          </div>
        )}
        <HeroBanner
          heroMovies={rows.heroMovies}
          loading={loading && !isDashboardReloading() ? rows.heroMovies.length === 0 : loading}
          paused={heroPaused}
          onPlay={(s) => void heroPlay(s)}
          onDetails={(s) => open({ type: "movie", id: s.id, tmdbId: s.tmdbId })}
          isInWatchlist={(s) => isInWatchlist(s.id, s.tmdbId, "movie")}
          onToggleWatchlist={(s) => toggleWatchlistWithNotice(s.id, s.tmdbId, "movie")}
          watchlistEvent={WATCHLIST_UPDATED}
        />
        {!loading && (
          <div className="dashboard-mode-switch" role="tablist">
            {MODES.map((m) => (
              <button
                key={m}
                type="button"
                role="tab"
                aria-selected={m === mode}
                className={`dashboard-mode-btn${m === mode ? " active" : ""}`}
                data-mode={m}
                onClick={() => switchMode(m)}>
                <span className="dashboard-mode-icon" aria-hidden="true">
                  {MODE_ICONS[m]}
                </span>
                {t(m === "suggestions" ? "dashboard:tab_suggestions" : m === "films" ? "dashboard:tab_movies" : "dashboard:tab_series")}
              </button>
            ))}
          </div>
        )}
        <div className={`dashboard-mode-content${switching ? " mode-switching" : ""}`}>
          {mode === "suggestions" &&
            suggestionRows.map((r, i) => (
              <LazyDashboardRow
                key={r.id}
                title={r.title}
                items={r.items}
                loading={r.loading && r.items.length === 0}
                priority={i < EAGER_ROWS}
                gap={ROW_GAP}
              />
            ))}
          {mode === "films" && (
            <LightCategoryRows type="movies" lightIndexes={lightIndexes} onItemClick={filmClick} onSeeAll={filmSeeAll} gap={ROW_GAP} />
          )}
          {mode === "series" && (
            <LightCategoryRows type="series" lightIndexes={lightIndexes} onItemClick={seriesClick} onSeeAll={seriesSeeAll} gap={ROW_GAP} />
          )}
        </div>
      </div>
    </WatchlistAccessContext.Provider>
  );
}

export const DashboardPage = memo(DashboardPageView);
export default DashboardPage;
