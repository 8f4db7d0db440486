// The in-player episode list: the series' episodes of one season, picked in
// the header (a plain select: the shared drop-down is a view, which this
// folder may not reach), the playing one marked, metadata names and stills
// when the metadata season is known. Its items leave the page 400 ms after
// it closes, and a list that showed episodes then asks for a memory trim.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { createLogger, errorMessage } from "../../lib/logger";
import { episodeItemView, openingSeason, seasonKeys, type EpisodeItemView } from "./episodeSwitcher";
import { schedulePurgeAfterScroll } from "../../playback/MemoryPurge";
import { lookupSeasonEpisodes, type TmdbSeasonEpisode } from "./nextEpisodeArt";
import type { EpisodeRecord, PlayableItem, PlayerSeries } from "../../playback/playable";
import { inertWhile } from "./inert";

const log = createLogger("EpisodeSwitcher");
const SCROLL_DELAY_MS = 350;
const UNMOUNT_DELAY_MS = 400;

export interface EpisodeSwitcherProps {
  isOpen: boolean;
  onClose(): void;
  currentSeries: PlayerSeries | null;
  currentlyPlaying: PlayableItem | null;
  onPlayEpisode(episode: EpisodeRecord, series: PlayerSeries): void;
}

function seriesTmdbId(series: PlayerSeries | null): number {
  const id = Number(series?.tmdb ?? series?.xtreamInfo?.tmdb_id ?? series?.xtreamInfo?.tmdb);
  return id > 0 ? id : 0;
}

/** The metadata episodes of one season by number, and whether they are still loading. */
function useSeasonEpisodes(tmdbId: number, season: number) {
  const [state, setState] = useState<{ key: string; episodes: Map<number, TmdbSeasonEpisode> }>({ key: "", episodes: new Map() });
  const key = `${tmdbId}:${season}`;
  useEffect(() => {
    if (tmdbId <= 0) return;
    let current = true;
    lookupSeasonEpisodes(tmdbId, season)
      .then(
        (list) => current && setState({ key, episodes: new Map((list ?? []).map((e) => [Number(e.episode_number), e])) }),
        (err) => {
          log.warn(`Season ${season} lookup failed:`, errorMessage(err));
          if (current) setState({ key, episodes: new Map() });
        },
      )
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [tmdbId, season, key]);
  const loading = tmdbId > 0 && state.key !== key;
  return { loading, episodes: loading ? new Map<number, TmdbSeasonEpisode>() : state.episodes };
}

function EpisodeItem({ view, loading, cover, onPlay }: { view: EpisodeItemView; loading: boolean; cover: string; onPlay(): void }) {
  const { t } = useTranslation("details");
  if (loading) {
    return (
      <li className="episode-switcher__item episode-switcher__item--placeholder">
        <span className="episode-switcher__title">0. {t("loading")}</span>
        <span className="episode-switcher__duration">-- min</span>
      </li>
    );
  }
  const title = `E${view.number} - ${view.name ?? t("episode_label_badge", { count: view.number })}`;
  return (
    <li
      className={`episode-switcher__item${view.active ? " is-active" : ""}`}
      role="button"
      tabIndex={0}
      onClick={onPlay}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        onPlay();
      }}>
      <div className="episode-switcher__thumb">
        {view.image && (
          <img
            src={view.image}
            alt=""
            loading="lazy"
            onError={(e) => {
              if (cover && e.currentTarget.src !== cover) e.currentTarget.src = cover;
            }}
          />
        )}
        {view.active && (
          <span className="episode-switcher__bars" aria-hidden="true">
            <span />
            <span />
            <span />
          </span>
        )}
      </div>
      <span className="episode-switcher__title">{title}</span>
      {view.duration !== null && (
        <span className="episode-switcher__duration">
          {view.duration} {t("duration_min")}
        </span>
      )}
    </li>
  );
}

export function EpisodeSwitcher({ isOpen, onClose, currentSeries, currentlyPlaying, onPlayEpisode }: EpisodeSwitcherProps) {
  const { t } = useTranslation("details");
  const [season, setSeason] = useState("");
  const [mounted, setMounted] = useState(isOpen);
  const shownEpisodes = useRef(false);
  const listRef = useRef<HTMLUListElement | null>(null);
  const playingId = currentlyPlaying?.id;

  // Opening, or another series or episode while open, shows the playing episode's season.
  useEffect(() => {
    if (isOpen) setSeason((s) => openingSeason(currentSeries, playingId, s));
  }, [isOpen, currentSeries, playingId]);

  // Items stay while the list slides away, then leave the page; a list that showed some asks for a trim.
  useEffect(() => {
    if (isOpen) {
      setMounted(true);
      return;
    }
    const timer = setTimeout(() => {
      setMounted(false);
      if (shownEpisodes.current) schedulePurgeAfterScroll();
      shownEpisodes.current = false;
    }, UNMOUNT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isOpen]);

  const seasons = useMemo(() => seasonKeys(currentSeries), [currentSeries]);
  const seasonNumber = season !== "" && Number.isFinite(Number(season)) ? Number(season) : 1;
  // Looked up once the season is known, so opening asks for one season only.
  const tmdb = useSeasonEpisodes(isOpen && season !== "" ? seriesTmdbId(currentSeries) : 0, seasonNumber);
  const episodes: EpisodeRecord[] = currentSeries?.episodes?.[season] ?? [];
  if (isOpen && episodes.length > 0) shownEpisodes.current = true;

  // The playing episode comes to the middle once the list has slid in.
  useEffect(() => {
    if (!isOpen) return;
    const timer = setTimeout(() => {
      const active = listRef.current?.querySelector<HTMLElement>(".is-active");
      if (active) active.scrollIntoView({ behavior: "smooth", block: "center" });
      else listRef.current?.scrollTo({ top: 0, behavior: "smooth" });
    }, SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isOpen, season]);

  const title = currentSeries ? currentSeries.tmdbTitle || currentSeries.name : "";
  return (
    <>
      <div className={`episode-switcher-backdrop${isOpen ? " is-active" : ""}`} onClick={isOpen ? onClose : undefined} />
      <div className={`episode-switcher-overlay${isOpen ? " is-open" : ""}`} {...inertWhile(!isOpen)}>
        {!currentSeries ? (
          <div className="episode-switcher__loading">
            <span className="player-spinner" aria-hidden="true" />
            {t("loading")}
          </div>
        ) : (
          <>
            <div className="episode-switcher__header">
              <h3 className="episode-switcher__series">{title}</h3>
              {seasons.length > 0 && (
                <select
                  className="zoq-dropdown episode-switcher__season"
                  value={season}
                  aria-label={t("select_season", { num: season })}
                  onChange={(e) => setSeason(e.target.value)}>
                  {seasons.map((s) => (
                    <option key={s} value={s}>
                      {t("select_season", { num: s })}
                    </option>
                  ))}
                </select>
              )}
            </div>
            <ul className="episode-switcher__list" ref={listRef}>
              {mounted &&
                episodes.map((episode, i) => (
                  <EpisodeItem
                    key={`${String(episode.id)}-${i}`}
                    view={episodeItemView(episode, currentSeries, playingId, tmdb.episodes)}
                    loading={tmdb.loading}
                    cover={currentSeries.cover ?? ""}
                    onPlay={() => {
                      onClose();
                      onPlayEpisode(episode, currentSeries);
                    }}
                  />
                ))}
            </ul>
          </>
        )}
      </div>
    </>
  );
}
