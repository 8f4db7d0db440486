// A film's details above the shell: the metadata (logo, badges, overview,
// cast, trailer, similar films of the catalogue) over the provider's record,
// the versions of the film across the catalogue, My List, play and restart.
// Without metadata the page shows and plays the provider's record.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { CarouselItem } from "../../components/carousel/CarouselCard";
import { ContentCarousel } from "../../components/carousel/CarouselRows";
import { chooseBackdrop, SourceSelector } from "../../components/carousel/StarRating";
import { WatchlistAccessContext } from "../../components/carousel/watchlistAccess";
import { pickLogo } from "../../metadata/dashboardCache";
import { getEntriesByTmdbId, type LightIndexes } from "../../catalogue/lightIndexes";
import type { MovieVersion } from "../../catalogue/records";
import { WATCHLIST_UPDATED, isInWatchlist, toggleWatchlistWithNotice } from "../../watchlist/Watchlist";
import { interfaceLanguage, tmdbLanguage } from "../../i18n";
import { logAsyncFailure } from "../../lib/logger";
import { showAppNotice } from "../../lib/notices";
import { openExternalLink } from "../../platform/externalLink";
import { clearProgress, hasProgress } from "../../playback/PlaybackProgress";
import { usePlayer } from "../../player/PlayerProvider";
import { getPreferredSource, setPreferredSource } from "../../stores/ContentPrefs";
import { imageUrl, pickVersionByLanguage, useTmdbMovie } from "./useTmdbDetails";
import { useSimilarLinking } from "./useSimilarLinking";
import { useWatchlistMembership } from "./useWatchlistMembership";
import { DetailListButton, DetailText, RatingBadge, detailCast, detailGenres } from "./DetailSummary";

const TOAST_MS = 3000;
const MAX_SIMILAR = 20;

export interface MovieDetailPageProps {
  tmdbId: number;
  versions: MovieVersion[];
  lightIndexes?: LightIndexes | null;
  onBack(): void;
  onNavigateToMovie(tmdbId: number, streamId: number): void;
  onLoadVersion?(streamId: number | string): Promise<MovieVersion | null>;
}

interface TmdbVideo {
  type: string;
  site: string;
  key: string;
}
interface TmdbRecommendation {
  id: number;
  title?: string;
  original_title?: string;
  poster_path?: string | null;
}

const watchlistAccess = { isInWatchlist, toggle: toggleWatchlistWithNotice, event: WATCHLIST_UPDATED };

function runtimeText(minutes: unknown): string {
  const m = Number(minutes);
  if (!(m > 0)) return "";
  return `${Math.floor(m / 60)}h${String(m % 60).padStart(2, "0")}min`;
}

export function MovieDetailPage({ tmdbId, versions: given, lightIndexes, onBack, onNavigateToMovie, onLoadVersion }: MovieDetailPageProps) {
  const { t } = useTranslation();
  const player = usePlayer();
  const { details, resolvedTmdbId, loadingState } = useTmdbMovie(given[0], tmdbId);
  const [visible, setVisible] = useState(false);
  const [backdropIndex] = useState(() => Math.floor(Math.random() * 5));
  const [selected, setSelected] = useState<MovieVersion>(() => pickVersionByLanguage(given, interfaceLanguage()) ?? given[0]);
  const userChose = useRef(false);
  const [progress, setProgress] = useState(false);
  const [toast, setToast] = useState(false);

  useEffect(() => {
    const id = setTimeout(() => setVisible(true), 10);
    return () => clearTimeout(id);
  }, []);

  const versions = useMemo(() => {
    if (tmdbId > 0 || resolvedTmdbId <= 0 || !lightIndexes) return given;
    const known = new Set(given.map((v) => Number(v.stream_id)));
    const more = getEntriesByTmdbId(lightIndexes, resolvedTmdbId, "movie")
      .filter((e) => !known.has(e.id))
      .map((e) => ({ stream_id: e.id, name: e.name, tmdb: e.tmdbId, container_extension: e.containerExt }));
    return [...given, ...more];
  }, [given, tmdbId, resolvedTmdbId, lightIndexes]);

  // The preferred version: stored on first opening, taken back when the player closes.
  useEffect(() => {
    if (resolvedTmdbId <= 0 || userChose.current) return;
    void (async () => {
      const stored = await getPreferredSource("movie", resolvedTmdbId);
      if (stored === null)
        return void setPreferredSource("movie", resolvedTmdbId, selected.stream_id).catch(logAsyncFailure("MovieSource"));
      if (Number(selected.stream_id) === stored) return;
      const listed = versions.find((v) => Number(v.stream_id) === stored);
      const full = onLoadVersion ? await onLoadVersion(stored) : listed;
      if (full && !userChose.current) setSelected(full);
    })().catch(logAsyncFailure("MovieSource"));
    // The selection is read, not followed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [resolvedTmdbId, player.currentlyPlaying, versions, onLoadVersion]);

  const chooseVersion = async (v: { id: number | string; name: string }) => {
    userChose.current = true;
    const listed = versions.find((x) => String(x.stream_id) === String(v.id));
    const full = onLoadVersion ? ((await onLoadVersion(v.id)) ?? listed) : listed;
    if (full) setSelected(full);
    if (resolvedTmdbId > 0) void setPreferredSource("movie", resolvedTmdbId, v.id).catch(logAsyncFailure("MovieSource"));
  };

  const firstStream = Number(given[0]?.stream_id ?? 0);
  const { inList, toggle: toggleList } = useWatchlistMembership(firstStream, resolvedTmdbId, "movie");

  useEffect(() => {
    let live = true;
    void hasProgress(Number(selected.stream_id)).then(
      (v) => live && setProgress(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [selected.stream_id, player.currentlyPlaying]);

  const d = details ?? {};
  const title = (d.title as string) || selected.name || t("details:movie_label");
  const overview = (d.overview as string) || t("details:synopsis_unavailable");
  const logo = details ? pickLogo(details.images?.logos, tmdbLanguage() === "fr-FR" ? "fr" : "en") : "";
  const versionRecord = selected as MovieVersion & { backdrop_path?: unknown; stream_icon?: string };
  const backdrop = chooseBackdrop(
    details,
    Array.isArray(versionRecord.backdrop_path) ? (versionRecord.backdrop_path as string[]) : [],
    versionRecord.stream_icon ?? "",
    backdropIndex,
    imageUrl,
  );
  const year = String(d.release_date ?? "").split("-")[0];
  const runtime = runtimeText(d.runtime);
  const vote = Number(d.vote_average ?? 0);
  const genres = detailGenres(d);
  const cast = detailCast(d);
  const trailer = ((d.videos as { results?: TmdbVideo[] } | undefined)?.results ?? []).find(
    (v) => v.type === "Trailer" && v.site === "YouTube",
  );

  const recommendations = (details?.recommendations as { results?: TmdbRecommendation[] } | undefined)?.results;
  const similarLinked = useSimilarLinking(lightIndexes, recommendations);
  const similar = useMemo((): CarouselItem[] => {
    const recs = recommendations ?? [];
    const out: CarouselItem[] = [];
    for (const r of recs) {
      if (out.length >= MAX_SIMILAR) break;
      const entry = lightIndexes?.moviesByTmdb.get(r.id);
      if (!r.poster_path || !entry) continue;
      out.push({
        id: entry.id,
        streamId: entry.id,
        tmdbId: r.id,
        mediaType: "movie",
        title: r.original_title || r.title || entry.name,
        image: imageUrl(r.poster_path, "w342"),
        onClick: () => onNavigateToMovie(r.id, entry.id),
      });
    }
    return out;
    // similarLinked: films of the catalogue linked to a recommendation since (entries change in place).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recommendations, lightIndexes, onNavigateToMovie, similarLinked]);

  const play = () =>
    void player.play({ ...selected }, null, undefined, {
      tmdbTitle: (d.title as string) || undefined,
      tmdbId: resolvedTmdbId > 0 ? resolvedTmdbId : undefined,
      posterUrl: d.poster_path ? imageUrl(d.poster_path as string, "w500") : undefined,
    });

  const restart = () =>
    clearProgress(Number(selected.stream_id)).then(
      () => {
        setProgress(false);
        setToast(true);
        setTimeout(() => setToast(false), TOAST_MS);
      },
      (err) => {
        logAsyncFailure("MovieDetail")(err);
        showAppNotice("common:progress_reset_failed");
      },
    );

  const trailerUrl = trailer ? `https://www.youtube.com/watch?v=${encodeURIComponent(trailer.key)}` : "";

  return (
    <WatchlistAccessContext.Provider value={watchlistAccess}>
      <div
        className={`movie-detail-page scrollbar-thin state-${loadingState}${visible ? " is-visible" : ""}`}
        data-tmdb-id={resolvedTmdbId}>
        <div className="detail-backdrop" style={backdrop ? { backgroundImage: `url("${backdrop}")` } : undefined} />
        <button type="button" className="detail-back-btn" title={t("details:back")} aria-label={t("details:back")} onClick={onBack}>
          ‹
        </button>
        <div className="detail-info">
          {loadingState === "loading" ? (
            <DetailSkeleton />
          ) : (
            <>
              {logo ? <img className="detail-logo" src={logo} alt={title} /> : <h1 className="detail-title">{title}</h1>}
              <div className="detail-badges">
                <span className="detail-badge detail-badge--kind">{t("details:movie_label")}</span>
                {runtime && <span className="detail-badge">{runtime}</span>}
                {year && <span className="detail-badge">{year}</span>}
                {d.adult === true && <span className="detail-badge detail-badge--adult">{t("details:badge_adult")}</span>}
                <RatingBadge vote={vote} />
              </div>
              <DetailText ready={loadingState === "ready"} genres={genres} overview={overview} cast={cast} />
              <div className="detail-actions">
                <button type="button" className="detail-play-btn" onClick={play}>
                  ▶ {t("details:play")}
                </button>
                <DetailListButton inList={inList} onToggle={toggleList} />
                <SourceSelector
                  versions={versions.map((v) => ({ id: v.stream_id, name: v.name }))}
                  selectedId={selected.stream_id}
                  onSelect={(v) => void chooseVersion(v)}
                />
                {progress && (
                  <button
                    type="button"
                    className="detail-restart-btn"
                    title={t("details:reset_progress")}
                    aria-label={t("details:reset_progress")}
                    onClick={() => void restart()}>
                    ↺
                  </button>
                )}
              </div>
              {trailer && <TrailerCard url={trailerUrl} videoKey={trailer.key} fallback={backdrop} />}
            </>
          )}
        </div>
        <div className="detail-similar">
          <ContentCarousel title={t("details:similar_movies")} items={similar} loading={loadingState === "loading"} />
        </div>
        {toast && <div className="detail-toast">{t("details:progress_reset_success")}</div>}
      </div>
    </WatchlistAccessContext.Provider>
  );
}

function DetailSkeleton() {
  return (
    <div className="detail-skeleton">
      <div className="skeleton-line detail-skeleton__title" />
      <div className="detail-skeleton__badges">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="skeleton-line detail-skeleton__badge" />
        ))}
      </div>
      <div className="skeleton-line detail-skeleton__genres" />
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className={`skeleton-line detail-skeleton__synopsis${i === 3 ? " short" : ""}`} />
      ))}
      <div className="skeleton-line detail-skeleton__cast" />
      <div className="detail-skeleton__buttons">
        {[0, 1, 2].map((i) => (
          <div key={i} className="skeleton-button" />
        ))}
      </div>
      <div className="skeleton-card detail-skeleton__trailer" />
    </div>
  );
}

const PLACEHOLDER_WIDTH = 120;

function TrailerCard({ url, videoKey, fallback }: { url: string; videoKey: string; fallback: string }) {
  const [quality, setQuality] = useState<"maxresdefault" | "hqdefault" | "backdrop">("maxresdefault");
  const next = () => setQuality((q) => (q === "maxresdefault" ? "hqdefault" : "backdrop"));
  const src = quality === "backdrop" ? fallback : `https://img.youtube.com/vi/${encodeURIComponent(videoKey)}/${quality}.jpg`;
  return (
    <a
      className="detail-trailer-card"
      href={url}
      onClick={(e) => {
        e.preventDefault();
        void openExternalLink(url);
      }}>
      {src && (
        <img
          src={src}
          alt="Trailer"
          onLoad={(e) => quality !== "backdrop" && e.currentTarget.naturalWidth === PLACEHOLDER_WIDTH && next()}
          onError={() => quality !== "backdrop" && next()}
        />
      )}
      <span className="detail-trailer-label">▶ Trailer</span>
    </a>
  );
}

export default MovieDetailPage;
