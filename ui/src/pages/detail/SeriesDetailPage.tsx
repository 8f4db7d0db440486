// A series' details above the shell: its metadata over the provider's
// record, the versions of the series across the catalogue, the seasons and
// episodes (the provider's, with the metadata's titles, pictures and
// overviews where known), each episode's progress, My List and play.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Dropdown } from "../../components/Dropdown";
import { chooseBackdrop, SourceSelector } from "../../components/carousel/StarRating";
import { useInertiaScroll } from "../../components/carousel/useInertiaScroll";
import { pickLogo } from "../../metadata/dashboardCache";
import type { SeriesRecord } from "../../catalogue/records";
import { interfaceLanguage, tmdbLanguage } from "../../i18n";
import { createLogger, logAsyncFailure } from "../../lib/logger";
import { showAppNotice } from "../../lib/notices";
import {
  clearMultipleProgress,
  clearProgress,
  getProgressByStreamIds,
  PROGRESS_EVENT,
  type ProgressRecord,
} from "../../playback/PlaybackProgress";
import type { EpisodeRecord } from "../../playback/playable";
import { usePlayer } from "../../player/PlayerProvider";
import { loadSeriesDetails } from "../../player/seriesEpisodes";
import { getLastSeason, getPreferredSource, setLastSeason, setPreferredSource } from "../../stores/ContentPrefs";
import { imageUrl, pickVersionByLanguage, useTmdbSeries } from "./useTmdbDetails";
import { episodeMinutes } from "./seriesEpisodes";
import { useWatchlistMembership } from "./useWatchlistMembership";
import { DetailListButton, DetailText, RatingBadge, detailCast, detailGenres } from "./DetailSummary";

const log = createLogger("useSeriesDetail");

const TOAST_MS = 3000;
const SKELETON_CARDS = 5;

export interface SeriesDetailPageProps {
  series: SeriesRecord;
  onBack(): void;
  onLoadVersion?(seriesId: number | string): Promise<SeriesRecord | null>;
}

type EpisodeMap = Record<string, EpisodeRecord[]>;

/** The series' episodes and the plot the panel gives with them (shown when the metadata service has nothing). */
async function loadEpisodes(series: SeriesRecord): Promise<{ episodes: EpisodeMap; plot: string }> {
  if (series.episodes && typeof series.episodes === "object") return { episodes: series.episodes as EpisodeMap, plot: "" };
  try {
    return await loadSeriesDetails(series.series_id);
  } catch (err) {
    log.warn("Failed to load episodes:", err);
    return { episodes: {}, plot: "" };
  }
}

const seasonNumbers = (episodes: EpisodeMap) =>
  Object.keys(episodes)
    .map(Number)
    .filter((n) => Number.isFinite(n))
    .sort((a, b) => a - b);

export function SeriesDetailPage({ series: given, onBack, onLoadVersion }: SeriesDetailPageProps) {
  const { t } = useTranslation();
  const player = usePlayer();
  const grouped = useMemo(() => ((given.groupedVersions as SeriesRecord[] | undefined) ?? [given]).filter(Boolean), [given]);
  const [series, setSeries] = useState<SeriesRecord>(() => {
    const first = pickVersionByLanguage(grouped, interfaceLanguage());
    return first && String(first.series_id) !== String(given.series_id) ? { ...first } : given;
  });
  const [episodes, setEpisodes] = useState<EpisodeMap | null>(null);
  const [panelPlot, setPanelPlot] = useState("");
  const [season, setSeason] = useState(1);
  const [progress, setProgress] = useState<Map<number, ProgressRecord>>(new Map());
  const [visible, setVisible] = useState(false);
  const [backdropIndex] = useState(() => Math.floor(Math.random() * 5));
  const [toast, setToast] = useState(false);
  // Raised by a season reset: the episode cards mount again with no progress.
  const [resetCount, setResetCount] = useState(0);
  const { tmdbId, details, currentSeasonEpisodes, loadingState, isSeasonLoading } = useTmdbSeries(
    series as SeriesRecord & Record<string, unknown>,
    season,
  );
  const seasonKey = tmdbId > 0 ? `tmdb_${tmdbId}` : String(series.series_id);

  useEffect(() => {
    const id = setTimeout(() => setVisible(true), 10);
    return () => clearTimeout(id);
  }, []);

  useEffect(() => {
    let live = true;
    setEpisodes(null);
    void loadEpisodes(series).then(async ({ episodes: map, plot }) => {
      if (!live) return;
      setEpisodes(map);
      setPanelPlot(plot);
      const numbers = seasonNumbers(map);
      let chosen = numbers[0] ?? 1;
      const stored = await getLastSeason(seasonKey).catch(() => null);
      if (stored && stored > 0) chosen = stored;
      if (numbers.length > 0 && !numbers.includes(chosen)) chosen = numbers[0];
      if (live) setSeason(chosen);
    });
    return () => {
      live = false;
    };
  }, [series, seasonKey]);

  // The preferred version of this series, stored on first opening.
  useEffect(() => {
    if (tmdbId <= 0 || grouped.length < 2) return;
    void (async () => {
      const stored = await getPreferredSource("series", tmdbId);
      if (stored === null) return setPreferredSource("series", tmdbId, series.series_id);
      if (stored !== Number(series.series_id) && onLoadVersion) {
        const full = await onLoadVersion(stored);
        if (full) setSeries({ ...full, groupedVersions: grouped });
      }
    })().catch(logAsyncFailure("SeriesSource"));
    // Only a new id or the player closing looks again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tmdbId, player.currentlyPlaying === null]);

  const seasonEpisodes = useMemo(() => episodes?.[String(season)] ?? [], [episodes, season]);
  const readProgress = useCallback(
    () => getProgressByStreamIds(seasonEpisodes.map((e) => Number(e.id)).filter((id) => id > 0)),
    [seasonEpisodes],
  );
  useEffect(() => {
    let live = true;
    const read = () =>
      void readProgress().then(
        (m) => live && setProgress(m),
        () => undefined,
      );
    read();
    window.addEventListener(PROGRESS_EVENT, read);
    return () => {
      live = false;
      window.removeEventListener(PROGRESS_EVENT, read);
    };
  }, [readProgress]);

  const firstId = Number(grouped[0]?.series_id ?? series.series_id);
  const { inList, toggle: toggleList } = useWatchlistMembership(firstId, tmdbId, "series");

  const showToast = () => {
    setToast(true);
    setTimeout(() => setToast(false), TOAST_MS);
  };

  const chooseSeason = (value: string) => {
    const n = Number(value);
    setSeason(n);
    void setLastSeason(seasonKey, n).catch(logAsyncFailure("SeriesDetail"));
  };
  const chooseVersion = async (v: { id: number | string }) => {
    if (tmdbId > 0) void setPreferredSource("series", tmdbId, v.id).catch(logAsyncFailure("SeriesSource"));
    const full = onLoadVersion ? await onLoadVersion(v.id) : null;
    const listed = grouped.find((g) => String(g.series_id) === String(v.id));
    const next = full ?? listed;
    if (next) setSeries({ ...next, groupedVersions: grouped });
  };

  const seasonHasProgress = seasonEpisodes.some((e) => (progress.get(Number(e.id))?.progressPercent ?? 0) > 0);
  const resetSeason = () =>
    clearMultipleProgress(seasonEpisodes.map((e) => Number(e.id)).filter((id) => id > 0))
      .then(readProgress)
      .then(
        (m) => {
          setProgress(m);
          setResetCount((c) => c + 1);
          showToast();
        },
        (err) => {
          logAsyncFailure("SeriesDetail")(err);
          showAppNotice("common:progress_reset_failed");
        },
      );

  const d = details ?? {};
  const title = (d.name as string) || series.name || t("details:series_label");
  const providerPlot = String(series.plot ?? "") || panelPlot;
  const overview = (d.overview as string) || providerPlot || t("details:synopsis_unavailable");
  const logo = details ? pickLogo(details.images?.logos, tmdbLanguage() === "fr-FR" ? "fr" : "en") : "";
  const backdrop = chooseBackdrop(details, backdropFallbacks(series), String(series.cover ?? ""), backdropIndex, imageUrl);
  const year = String(d.first_air_date ?? "").split("-")[0];
  const vote = Number(d.vote_average ?? 0);
  const seasonList = seasonNumbers(episodes ?? {});
  const seasonsCount = Number(d.number_of_seasons ?? 0) || seasonList.length;
  const status = STATUS_KEYS[String(d.status ?? "")];
  const genres = detailGenres(d);
  const cast = detailCast(d);
  const poster = d.poster_path ? imageUrl(d.poster_path as string, "w500") : String(series.cover ?? "");

  const playEpisode = (e: EpisodeRecord) => {
    const tmdbTitle = (d.name as string) || undefined;
    const current = {
      series_id: series.series_id,
      name: series.name,
      cover: String(series.cover ?? ""),
      tmdb: tmdbId || undefined,
      tmdbTitle,
      episodes: episodes ?? {},
    };
    player.setCurrentSeries(current);
    void player.play({ ...e, tmdb: tmdbId || undefined }, current, undefined, {
      tmdbTitle,
      seriesId: series.series_id,
      tmdbId: tmdbId || undefined,
      posterUrl: poster || undefined,
    });
  };

  const pageLoading = loadingState === "loading";
  return (
    <div className={`series-detail-page scrollbar-thin state-${loadingState}${visible ? " is-visible" : ""}`} data-tmdb-id={tmdbId}>
      <div className="detail-backdrop" style={backdrop ? { backgroundImage: `url("${backdrop}")` } : undefined} />
      <button type="button" className="detail-back-btn" title={t("details:back")} aria-label={t("details:back")} onClick={onBack}>
        ‹
      </button>
      <div className="detail-info">
        {pageLoading ? (
          <SeriesSkeleton />
        ) : (
          <>
            {logo ? <img className="detail-logo" src={logo} alt={title} /> : <h1 className="detail-title">{title}</h1>}
            <div className="detail-badges">
              <span className="detail-badge detail-badge--kind">{t("details:series_label")}</span>
              {seasonsCount > 0 && (
                <span className="detail-badge">
                  {t(seasonsCount === 1 ? "details:season_count" : "details:season_count_plural", { count: seasonsCount })}
                </span>
              )}
              {year && <span className="detail-badge">{year}</span>}
              {status && <span className="detail-badge detail-badge--status">{t(status)}</span>}
              <RatingBadge vote={vote} />
            </div>
            <DetailText ready={loadingState === "ready"} genres={genres} overview={overview} cast={cast} providerPlot={providerPlot} />
          </>
        )}
      </div>
      <section className="series-episodes">
        {seasonList.length > 0 && (
          <div className="series-episodes__header">
            <Dropdown
              id="season-selector"
              className="season-selector"
              value={String(season)}
              onChange={chooseSeason}
              options={seasonList.map((n) => ({ value: String(n), label: t("details:select_season", { num: n }) }))}
            />
            <span className="series-episodes__count">
              {t(seasonEpisodes.length <= 1 ? "details:episode_count" : "details:episode_count_plural", { count: seasonEpisodes.length })}
            </span>
            <DetailListButton inList={inList} onToggle={toggleList} />
            <SourceSelector
              versions={grouped.map((g) => ({ id: g.series_id, name: g.name }))}
              selectedId={series.series_id}
              onSelect={(v) => void chooseVersion(v)}
            />
            {seasonHasProgress && (
              <button
                type="button"
                className="season-reset-btn"
                title={t("details:reset_season_tooltip")}
                onClick={() => void resetSeason()}>
                ↺ {t("details:reset_season_label")}
              </button>
            )}
          </div>
        )}
        {pageLoading || episodes === null ? (
          <div className="episode-list">
            {Array.from({ length: SKELETON_CARDS }, (_, i) => (
              <div key={i} className="episode-card episode-card--skeleton">
                <div className="skeleton-card episode-card__still" />
                <div className="skeleton-line" />
              </div>
            ))}
          </div>
        ) : seasonEpisodes.length === 0 ? (
          <p className="series-episodes__empty">{t("details:no_episodes")}</p>
        ) : (
          <EpisodeRow key={season}>
            {(dragStarted) =>
              seasonEpisodes.map((e) => (
                <EpisodeCard
                  key={`${String(e.id ?? e.episode_num)}-${resetCount}`}
                  episode={e}
                  meta={currentSeasonEpisodes.get(Number(e.episode_num || 1))}
                  metaLoading={isSeasonLoading}
                  poster={poster}
                  progress={progress.get(Number(e.id))?.progressPercent ?? 0}
                  dragStarted={dragStarted}
                  onPlay={() => playEpisode(e)}
                  onReset={showToast}
                />
              ))
            }
          </EpisodeRow>
        )}
      </section>
      {toast && <div className="detail-toast">{t("details:progress_reset_success")}</div>}
    </div>
  );
}

const STATUS_KEYS: Record<string, string> = { "Returning Series": "details:status_returning", Ended: "details:status_ended" };

/** The series' own backdrops, when the record carries a list of them. */
function backdropFallbacks(series: SeriesRecord): string[] {
  const list = (series as { backdrop_path?: unknown }).backdrop_path;
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
}

/** The season's strip: scrolled by dragging, with its glide. */
function EpisodeRow({ children }: { children(dragStarted: () => boolean): ReactNode }) {
  const { ref, isPressed, handleMouseDown, dragStarted } = useInertiaScroll();
  return (
    <div ref={ref} className={`episode-list${isPressed ? " grabbing" : ""}`} onMouseDown={handleMouseDown}>
      {children(() => dragStarted.current)}
    </div>
  );
}

interface EpisodeMeta {
  name?: string;
  overview?: string;
  runtime?: number;
  still_path?: string | null;
}

function EpisodeCard({
  episode: e,
  meta,
  metaLoading,
  poster,
  progress: saved,
  dragStarted,
  onPlay,
  onReset,
}: {
  episode: EpisodeRecord;
  meta: EpisodeMeta | undefined;
  metaLoading: boolean;
  poster: string;
  progress: number;
  dragStarted(): boolean;
  onPlay(): void;
  onReset(): void;
}) {
  const { t } = useTranslation();
  const [progress, setProgress] = useState(saved);
  useEffect(() => setProgress(saved), [saved]);
  const [failed, setFailed] = useState<ReadonlySet<string>>(new Set());
  const number = Number(e.episode_num) || 1;
  const title = meta?.name || e.title || "";
  const still = meta?.still_path ? imageUrl(meta.still_path, "w500") : String(e.info?.movie_image ?? "") || poster;
  const picture = [still, poster].find((src) => src && !failed.has(src)) ?? "";
  const duration = meta?.runtime ? String(meta.runtime) : episodeMinutes(e.info?.duration ?? e.duration);

  const restart = () => {
    const before = progress;
    setProgress(0);
    clearProgress(Number(e.id)).then(onReset, (err) => {
      setProgress(before);
      logAsyncFailure("EpisodeCard")(err);
      showAppNotice("common:progress_reset_failed");
    });
  };

  return (
    <div className="episode-card" data-episode-id={String(e.id)}>
      <div className="episode-card__still">
        {metaLoading ? (
          <div className="skeleton-card episode-card__placeholder" />
        ) : picture ? (
          <img
            src={picture}
            alt={title || t("details:episode_label_badge", { count: number })}
            loading="lazy"
            draggable={false}
            onError={() => setFailed((f) => new Set(f).add(picture))}
          />
        ) : (
          <div className="episode-card__placeholder" />
        )}
        <span className="episode-card__number">
          {t("details:episode_label_badge", { count: number })}
          {title && <span className="episode-card__overlay-title"> {title}</span>}
        </span>
        {progress > 0 && (
          <>
            <button
              type="button"
              className="episode-card__restart"
              title={t("details:restart_episode")}
              aria-label={t("details:restart_episode")}
              onClick={restart}>
              ↺
            </button>
            <div className="card-progress-bar">
              <div className="card-progress-fill" style={{ width: `${Math.min(100, progress)}%` }} />
            </div>
          </>
        )}
      </div>
      <div className="episode-card__text">
        <span className="episode-card__title">{title}</span>
        {metaLoading ? (
          <div className="skeleton-line" />
        ) : (
          <span className="episode-card__overview">{meta?.overview || t("details:no_synopsis")}</span>
        )}
        <div className="episode-card__footer">
          {duration && (
            <span className="episode-card__duration">
              {duration} {t("details:duration_min")}
            </span>
          )}
          <button type="button" className="episode-card__play" onClick={() => !dragStarted() && onPlay()}>
            {"▶\uFE0E "}
            {t("details:play_button")}
          </button>
        </div>
      </div>
    </div>
  );
}

function SeriesSkeleton() {
  return (
    <div className="detail-skeleton">
      <div className="skeleton-line detail-skeleton__title" />
      <div className="detail-skeleton__badges">
        {[0, 1, 2, 3, 4].map((i) => (
          <div key={i} className="skeleton-line detail-skeleton__badge" />
        ))}
      </div>
      <div className="skeleton-line detail-skeleton__genres" />
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className={`skeleton-line detail-skeleton__synopsis${i === 3 ? " short" : ""}`} />
      ))}
      <div className="skeleton-line detail-skeleton__cast" />
      <div className="skeleton-line detail-skeleton__season" />
    </div>
  );
}

export default SeriesDetailPage;
