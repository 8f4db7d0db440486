// A series' details above the shell: its metadata over the provider's
// record, the versions of the series across the catalogue, the seasons and
// episodes (the provider's, with the metadata's titles, pictures and
// overviews where known), each episode's progress, My List and play.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Dropdown } from "../../components/Dropdown";
import { chooseBackdrop, ratingStars, SourceSelector } from "../../components/carousel/StarRating";
import { WatchlistButton } from "../../components/carousel/WatchlistButton";
import { pickLogo } from "../../catalogue/dashboardCache";
import type { SeriesRecord } from "../../catalogue/records";
import { XtreamApiService, type SeriesInfo } from "../../catalogue/XtreamApiService";
import { interfaceLanguage, tmdbLanguage } from "../../i18n";
import { createLogger, logAsyncFailure } from "../../lib/logger";
import { getProgressByStreamIds, PROGRESS_EVENT, type ProgressRecord } from "../../player/PlaybackProgress";
import type { EpisodeRecord } from "../../player/playable";
import { usePlayer } from "../../player/PlayerProvider";
import { getLastSeason, getPreferredSource, setLastSeason, setPreferredSource } from "../../stores/ContentPrefs";
import { getCredentials } from "../../vault/StorageService";
import { imageUrl, pickVersionByLanguage, useTmdbSeries } from "./useTmdbDetails";
import { useWatchlistMembership } from "./useWatchlistMembership";

const log = createLogger("useSeriesDetail");

export interface SeriesDetailPageProps {
  series: SeriesRecord;
  onBack(): void;
  onLoadVersion?(seriesId: number | string): Promise<SeriesRecord | null>;
}

type EpisodeMap = Record<string, EpisodeRecord[]>;

async function loadEpisodes(series: SeriesRecord): Promise<EpisodeMap> {
  if (series.episodes && typeof series.episodes === "object") return series.episodes as EpisodeMap;
  try {
    const creds = await getCredentials();
    if (!creds) return {};
    const info = (await new XtreamApiService(creds).getSeriesInfo(series.series_id)) as SeriesInfo | null;
    return (info?.episodes ?? {}) as unknown as EpisodeMap;
  } catch (err) {
    log.warn("Failed to load episodes:", err);
    return {};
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
  const [season, setSeason] = useState(1);
  const [progress, setProgress] = useState<Map<number, ProgressRecord>>(new Map());
  const [visible, setVisible] = useState(false);
  const { tmdbId, details, currentSeasonEpisodes, loadingState } = useTmdbSeries(series as SeriesRecord & Record<string, unknown>, season);
  const seasonKey = tmdbId > 0 ? `tmdb_${tmdbId}` : String(series.series_id);

  useEffect(() => {
    const id = setTimeout(() => setVisible(true), 10);
    return () => clearTimeout(id);
  }, []);

  useEffect(() => {
    let live = true;
    setEpisodes(null);
    void loadEpisodes(series).then(async (map) => {
      if (!live) return;
      setEpisodes(map);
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
  useEffect(() => {
    let live = true;
    const read = () =>
      void getProgressByStreamIds(seasonEpisodes.map((e) => Number(e.id))).then(
        (m) => live && setProgress(m),
        () => undefined,
      );
    read();
    window.addEventListener(PROGRESS_EVENT, read);
    return () => {
      live = false;
      window.removeEventListener(PROGRESS_EVENT, read);
    };
  }, [seasonEpisodes]);

  const firstId = Number(grouped[0]?.series_id ?? series.series_id);
  const { inList, toggle: toggleList } = useWatchlistMembership(firstId, tmdbId, "series");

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

  const d = details ?? {};
  const title = (d.name as string) || series.name || t("details:series_label");
  const logo = details ? pickLogo(details.images?.logos, tmdbLanguage() === "fr-FR" ? "fr" : "en") : "";
  const backdrop = chooseBackdrop(details, [], String(series.cover ?? ""), 0, imageUrl);
  const year = String(d.first_air_date ?? "").split("-")[0];
  const vote = Number(d.vote_average ?? 0);
  const seasonsCount = seasonNumbers(episodes ?? {}).length;

  const playEpisode = (e: EpisodeRecord) =>
    void player.play(
      { ...e, tmdb: tmdbId || undefined },
      {
        series_id: series.series_id,
        name: series.name,
        cover: String(series.cover ?? ""),
        tmdb: tmdbId || undefined,
        episodes: episodes ?? {},
      },
      undefined,
      {
        seriesId: series.series_id,
        tmdbId: tmdbId || undefined,
        posterUrl: d.poster_path ? imageUrl(d.poster_path as string, "w500") : undefined,
      },
    );

  return (
    <div className={`series-detail-page scrollbar-thin state-${loadingState}${visible ? " is-visible" : ""}`} data-tmdb-id={tmdbId}>
      <div className="detail-backdrop" style={backdrop ? { backgroundImage: `url("${backdrop}")` } : undefined} />
      <button type="button" className="detail-back-btn" title={t("details:back")} aria-label={t("details:back")} onClick={onBack}>
        ‹
      </button>
      <div className="detail-info">
        {logo ? <img className="detail-logo" src={logo} alt={title} /> : <h1 className="detail-title">{title}</h1>}
        <div className="detail-badges">
          <span className="detail-badge detail-badge--kind">{t("details:series_label")}</span>
          {seasonsCount > 0 && (
            <span className="detail-badge">
              {t(seasonsCount === 1 ? "details:season_count" : "details:season_count_plural", { count: seasonsCount })}
            </span>
          )}
          {year && <span className="detail-badge">{year}</span>}
          {vote > 0 && (
            <span className="detail-badge detail-badge--rating">
              <span className="detail-stars">{ratingStars(vote)}</span> {vote.toFixed(1)}
            </span>
          )}
        </div>
        <p className="detail-overview">
          {loadingState === "ready"
            ? (d.overview as string) || t("details:synopsis_unavailable")
            : loadingState === "fallback"
              ? t("details:tmdb_unavailable")
              : ""}
        </p>
        <div className="detail-actions">
          {seasonEpisodes[0] && (
            <button type="button" className="detail-play-btn" onClick={() => playEpisode(seasonEpisodes[0])}>
              ▶ {t("details:play")}
            </button>
          )}
          <WatchlistButton
            size="md"
            isAdded={inList}
            title={inList ? t("details:remove_from_watchlist") : t("details:add_to_watchlist")}
            onClick={(e) => {
              e.stopPropagation();
              toggleList();
            }}
          />
          <SourceSelector
            versions={grouped.map((g) => ({ id: g.series_id, name: g.name }))}
            selectedId={series.series_id}
            onSelect={(v) => void chooseVersion(v)}
          />
        </div>
      </div>
      <section className="series-episodes">
        <div className="series-episodes__header">
          {seasonsCount > 0 && (
            <Dropdown
              id="season-selector"
              className="season-selector"
              value={String(season)}
              onChange={chooseSeason}
              options={seasonNumbers(episodes ?? {}).map((n) => ({ value: String(n), label: t("details:select_season", { num: n }) }))}
            />
          )}
          {seasonEpisodes.length > 0 && (
            <span className="series-episodes__count">
              {t(seasonEpisodes.length <= 1 ? "details:episode_count" : "details:episode_count_plural", { count: seasonEpisodes.length })}
            </span>
          )}
        </div>
        {episodes !== null && seasonEpisodes.length === 0 && <p className="series-episodes__empty">{t("details:no_episodes")}</p>}
        <div className="episode-list">
          {seasonEpisodes.map((e) => {
            const meta = currentSeasonEpisodes.get(Number(e.episode_num));
            const p = progress.get(Number(e.id));
            const still = meta?.still_path ? imageUrl(meta.still_path, "w300") : String(e.info?.movie_image ?? "");
            return (
              <button
                key={String(e.id)}
                type="button"
                className="episode-card"
                data-episode-id={String(e.id)}
                onClick={() => playEpisode(e)}>
                <div className="episode-card__still">
                  {still ? <img src={still} alt="" loading="lazy" /> : <div className="episode-card__placeholder" />}
                  <span className="episode-card__number">{t("details:episode_label_badge", { count: Number(e.episode_num) })}</span>
                  {p && p.progressPercent > 0 && (
                    <div className="card-progress-bar">
                      <div className="card-progress-fill" style={{ width: `${Math.min(100, p.progressPercent)}%` }} />
                    </div>
                  )}
                </div>
                <div className="episode-card__text">
                  <span className="episode-card__title">{meta?.name || e.title}</span>
                  <span className="episode-card__overview">{meta?.overview || t("details:no_synopsis")}</span>
                </div>
              </button>
            );
          })}
        </div>
      </section>
    </div>
  );
}

export default SeriesDetailPage;
