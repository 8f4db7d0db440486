// The My List tab: the saved titles as a grid, newest first, with each film's
// progress; a title gone from the catalogue shows "Not found" and opens the
// dialog that offers to remove it.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAutoAnimate } from "@formkit/auto-animate/react";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { WatchlistButton } from "../../components/carousel/WatchlistButton";
import { FILM_ICON, STAR_ICON } from "../../components/carousel/kindIcons";
import { ZoqButton, buttonRoleProps } from "../../components/ZoqButton";
import type { LightIndexes } from "../../catalogue/lightIndexes";
import { WATCHLIST_UPDATED, getWatchlistItems, removeFromWatchlist, type WatchlistItem } from "../../watchlist/Watchlist";
import { cleanDisplayTitle } from "../../lib/displayTitle";
import { createLogger } from "../../lib/logger";
import { showAppNotice } from "../../lib/notices";
import { PROGRESS_EVENT, getProgressByTmdbIds, type ProgressRecord } from "../../playback/PlaybackProgress";
import { devLog } from "../../stores/devLog";

const log = createLogger("WatchlistPage");
const NO_IMAGE =
  "data:image/svg+xml;utf8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="300"><rect width="200" height="300" fill="#1c1f26"/><text x="100" y="150" fill="#888" font-family="sans-serif" font-size="18" text-anchor="middle">No Image</text></svg>',
  );

// The last listing per catalogue, shown at once on the next visit.
let remembered: { indexes: LightIndexes; items: WatchlistItem[]; progress: Map<number, ProgressRecord> } | null = null;

export interface WatchlistPageProps {
  onNavigateToContent(kind: "movie" | "series", ids: { tmdbId: number; streamId?: number; seriesId?: number }): void;
  onNavigateToTab?(tab: string): void;
  onSearchTitle?(title: string): void;
  lightIndexes: LightIndexes;
}

export function WatchlistPage({ onNavigateToContent, onNavigateToTab, onSearchTitle, lightIndexes }: WatchlistPageProps) {
  const { t } = useTranslation();
  const cached = remembered?.indexes === lightIndexes ? remembered : null;
  const [items, setItems] = useState<WatchlistItem[]>(cached?.items ?? []);
  const [progress, setProgress] = useState(cached?.progress ?? new Map<number, ProgressRecord>());
  const [loading, setLoading] = useState(cached === null);
  const [error, setError] = useState<string | null>(null);
  const [orphan, setOrphan] = useState<WatchlistItem | null>(null);
  // Cards that join or leave the grid move into place; the library leaves
  // them still when the system asks for reduced motion.
  const [gridRef] = useAutoAnimate<HTMLDivElement>({ duration: 250, easing: "ease-in-out" });

  const load = useCallback(async () => {
    setError(null);
    try {
      const list = await getWatchlistItems(lightIndexes);
      const ids = list.filter((i) => i.type === "movie" && i.tmdb_id > 0).map((i) => i.tmdb_id);
      const map = ids.length > 0 ? await getProgressByTmdbIds(ids) : new Map<number, ProgressRecord>();
      setItems(list);
      setProgress(map);
      remembered = { indexes: lightIndexes, items: list, progress: map };
    } catch (err) {
      devLog("data", "[WatchlistPage] Error loading watchlist:", err);
      setError(err instanceof Error ? err.message : "Unknown error");
    } finally {
      setLoading(false);
    }
  }, [lightIndexes]);

  useEffect(() => {
    void load();
    const again = () => void load();
    for (const e of [WATCHLIST_UPDATED, PROGRESS_EVENT, "tmdbCacheUpdated"]) window.addEventListener(e, again);
    return () => {
      for (const e of [WATCHLIST_UPDATED, PROGRESS_EVENT, "tmdbCacheUpdated"]) window.removeEventListener(e, again);
    };
  }, [load]);

  const remove = async (item: WatchlistItem) => {
    try {
      await removeFromWatchlist(item.stream_id, item.tmdb_id, item.type);
    } catch (err) {
      log.error("Retrait de Ma liste impossible :", err);
      showAppNotice("common:watchlist_update_failed");
    }
    await load();
  };

  const open = (item: WatchlistItem) => {
    if (item.isOrphan) return setOrphan(item);
    if (item.type === "movie") onNavigateToContent("movie", { tmdbId: item.tmdb_id, streamId: item.stream_id });
    else onNavigateToContent("series", { tmdbId: item.tmdb_id, seriesId: item.stream_id });
  };

  if (loading) {
    return (
      <div className="watchlist-page scrollbar-thin">
        <header className="watchlist-header">
          <h1>{t("navigation:watchlist")}</h1>
        </header>
        <div className="watchlist-grid">
          {Array.from({ length: 8 }, (_, i) => (
            <div key={i} className="watchlist-card watchlist-card--skeleton">
              <div className="skeleton-card" />
              <div className="skeleton-line" style={{ width: `${60 + (i % 4) * 10}%` }} />
            </div>
          ))}
        </div>
      </div>
    );
  }

  const orphanTitle = orphan ? cleanDisplayTitle(orphan.name) : "";
  return (
    <div className="watchlist-page scrollbar-thin">
      <header className="watchlist-header">
        <h1>{t("navigation:watchlist")}</h1>
        {items.length > 0 && <span className="watchlist-count">{t("navigation:watchlist_count", { count: items.length })}</span>}
      </header>
      {error && (
        <div className="watchlist-error" role="alert">
          <p>{t("navigation:watchlist_load_error")}</p>
          <ZoqButton variant="secondary" size="sm" onClick={() => void load()}>
            {t("navigation:watchlist_retry")}
          </ZoqButton>
        </div>
      )}
      {items.length === 0 && !error && (
        <div className="watchlist-empty">
          <svg className="watchlist-empty__icon" viewBox="0 0 64 64" aria-hidden="true">
            <rect x="8" y="6" width="36" height="48" rx="4" fill="none" stroke="currentColor" strokeWidth="3" />
            <path d="M16 18h20M16 28h20M16 38h12" stroke="currentColor" strokeWidth="3" />
            <circle cx="46" cy="46" r="12" fill="none" stroke="currentColor" strokeWidth="3" />
            <path d="M46 40v12M40 46h12" stroke="currentColor" strokeWidth="3" />
          </svg>
          <h2>{t("navigation:empty_watchlist_title")}</h2>
          <p>{t("navigation:empty_watchlist_desc")}</p>
          {onNavigateToTab && (
            <ZoqButton variant="secondary" color="blue" size="medium" onClick={() => onNavigateToTab("dashboard")}>
              {t("navigation:watchlist_discover")}
            </ZoqButton>
          )}
        </div>
      )}
      {items.length > 0 && (
        <div className="watchlist-grid" ref={gridRef}>
          {items.map((item) => {
            const name = cleanDisplayTitle(item.name) || t("navigation:unknown_title");
            const p = item.type === "movie" && item.tmdb_id > 0 ? (progress.get(item.tmdb_id)?.progressPercent ?? 0) : 0;
            return (
              <div
                key={`${item.type}-${item.stream_id}`}
                className={`watchlist-card${item.isOrphan ? " watchlist-card--unavailable" : ""}`}
                data-media-type={item.type}
                aria-label={name}
                onClick={() => open(item)}
                {...buttonRoleProps(() => open(item))}>
                <div className="watchlist-card__poster">
                  <img
                    src={item.posterUrl || NO_IMAGE}
                    alt={name}
                    loading="lazy"
                    onError={(e) => {
                      if (e.currentTarget.src !== NO_IMAGE) e.currentTarget.src = NO_IMAGE;
                    }}
                  />
                  <span className="type-badge">
                    <img src={item.type === "movie" ? FILM_ICON : STAR_ICON} alt={item.type === "movie" ? "Film" : "Series"} />
                  </span>
                  {item.isOrphan && <span className="watchlist-card__unavailable">{t("navigation:unavailable_badge")}</span>}
                  <WatchlistButton
                    isAdded
                    size="sm"
                    className="card-watchlist-btn"
                    title={t("navigation:remove_from_list_tooltip")}
                    onClick={(e) => {
                      e.stopPropagation();
                      void remove(item);
                    }}
                  />
                  {p > 0 && (
                    <div className="card-progress-bar">
                      <div className="card-progress-fill" style={{ width: `${Math.min(100, p)}%` }} />
                    </div>
                  )}
                </div>
                <span className="watchlist-card__name">{name}</span>
              </div>
            );
          })}
        </div>
      )}
      <ConfirmDialog
        isOpen={orphan !== null}
        title={t("navigation:unavailable_title")}
        message={orphanTitle ? t("navigation:unavailable_message", { title: orphanTitle }) : t("navigation:unavailable_message_unknown")}
        confirmText={t("navigation:unavailable_remove")}
        cancelText={t("navigation:unavailable_close")}
        danger
        extraAction={
          orphanTitle && onSearchTitle
            ? {
                label: t("navigation:unavailable_search"),
                onClick: () => {
                  setOrphan(null);
                  onSearchTitle(orphanTitle);
                },
              }
            : undefined
        }
        onConfirm={() => {
          const item = orphan;
          setOrphan(null);
          if (item) void remove(item);
        }}
        onCancel={() => setOrphan(null)}
      />
    </div>
  );
}

export default WatchlistPage;
