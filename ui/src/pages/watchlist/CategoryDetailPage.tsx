// All the films or series of one provider category as a grid of cards, at
// least 250 px wide; only the rows in view and three more are drawn, so a
// category of any size scrolls alike.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { WatchlistAccessContext, useWatchlistAccess } from "../../components/carousel/watchlistAccess";
import { WatchlistButton } from "../../components/carousel/WatchlistButton";
import { buttonRoleProps } from "../../components/ZoqButton";
import { WATCHLIST_UPDATED, isInWatchlist, toggleWatchlistWithNotice } from "../../watchlist/Watchlist";

export const GRID = { left: 136, right: 48, gap: 24, minCard: 250, overscan: 3 };

export interface GridGeometry {
  columns: number;
  cardWidth: number;
  cardHeight: number;
  rowHeight: number;
}

/** The grid's columns and card size for a page width. */
export function gridGeometry(pageWidth: number): GridGeometry {
  const usable = pageWidth - GRID.left - GRID.right;
  const columns = Math.max(1, Math.floor((usable + GRID.gap) / (GRID.minCard + GRID.gap)));
  const cardWidth = Math.floor((usable - (columns - 1) * GRID.gap) / columns);
  return { columns, cardWidth, cardHeight: 1.5 * cardWidth, rowHeight: 1.5 * cardWidth + GRID.gap };
}

/** The rows to draw for a scroll offset and view height. */
export function visibleGridRows(scrollTop: number, viewHeight: number, rowHeight: number, rows: number, overscan = GRID.overscan) {
  if (rows === 0) return { first: 0, last: -1 };
  return {
    first: Math.min(rows - 1, Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)),
    last: Math.min(rows - 1, Math.ceil((scrollTop + viewHeight) / rowHeight) + overscan - 1),
  };
}

export interface CategoryItem {
  name?: string;
  stream_id?: number | string;
  series_id?: number | string;
  stream_icon?: string;
  cover?: string;
  tmdb?: number | string;
}

export interface CategoryDetailPageProps {
  categoryName: string;
  items: CategoryItem[];
  type: "movies" | "series";
  onNavigateToContent(kind: "movie" | "series", ids: { tmdbId: number; streamId?: number; seriesId?: number }): void;
  onBack(): void;
}

const access = { isInWatchlist, toggle: toggleWatchlistWithNotice, event: WATCHLIST_UPDATED };
const SHOW_MS = 400;

function CategoryDetailCardView({
  item,
  type,
  width,
  onSelect,
}: {
  item: CategoryItem;
  type: "movies" | "series";
  width: number;
  onSelect(): void;
}) {
  const { t } = useTranslation();
  const list = useWatchlistAccess();
  const kind = type === "movies" ? "movie" : "series";
  const tmdbId = Number(item.tmdb) || 0;
  const number = parseInt(String(item.stream_id ?? item.series_id ?? 0), 10) || 0;
  const image = item.cover || item.stream_icon || "";
  const name = item.name ?? "";
  const [failed, setFailed] = useState(false);
  const [inList, setInList] = useState(false);
  const [details, setDetails] = useState(false);
  const [marquee, setMarquee] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const titleRef = useRef<HTMLDivElement | null>(null);
  const hasKey = tmdbId > 0 || number > 0;

  useEffect(() => {
    if (!hasKey || !list) return;
    let live = true;
    const read = () =>
      void list.isInWatchlist(number, tmdbId, kind).then(
        (v) => live && setInList(v),
        () => undefined,
      );
    read();
    window.addEventListener(list.event, read);
    return () => {
      live = false;
      window.removeEventListener(list.event, read);
    };
  }, [hasKey, list, number, tmdbId, kind]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  useLayoutEffect(() => {
    const el = titleRef.current;
    setMarquee(details && el !== null && el.scrollWidth > el.clientWidth + 1);
  }, [details]);

  return (
    <div
      className={`category-detail-card${details ? " show-details" : ""}${marquee ? " needs-marquee" : ""}`}
      style={{ width, height: 1.5 * width }}
      aria-label={name}
      onClick={onSelect}
      onMouseEnter={() => (timer.current = setTimeout(() => setDetails(true), SHOW_MS))}
      onMouseLeave={() => {
        if (timer.current) clearTimeout(timer.current);
        setDetails(false);
      }}
      {...buttonRoleProps(onSelect)}>
      {image && !failed ? (
        <img src={image} alt={name} loading="lazy" draggable={false} onError={() => setFailed(true)} />
      ) : (
        <div className="category-card-fallback">{name}</div>
      )}
      <div className="category-card-title" ref={titleRef}>
        <span>{name}</span>
        {marquee && <span aria-hidden="true">{name}</span>}
      </div>
      {hasKey && list && (
        <WatchlistButton
          size="sm"
          className="card-watchlist-btn"
          isAdded={inList}
          title={inList ? t("details:remove_from_list") : t("details:add_to_list")}
          onClick={(e) => {
            e.stopPropagation();
            void list.toggle(number, tmdbId, kind).then((v) => v !== null && setInList(v));
          }}
        />
      )}
    </div>
  );
}

export const CategoryDetailCard = memo(CategoryDetailCardView);

export function CategoryDetailPage({ categoryName, items, type, onNavigateToContent, onBack }: CategoryDetailPageProps) {
  const { t } = useTranslation();
  const pageRef = useRef<HTMLDivElement | null>(null);
  const [width, setWidth] = useState(0);
  const [view, setView] = useState({ top: 0, height: window.innerHeight });

  useLayoutEffect(() => {
    const el = pageRef.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    const onScroll = () => setView({ top: el.scrollTop, height: el.clientHeight });
    onScroll();
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      observer.disconnect();
      el.removeEventListener("scroll", onScroll);
    };
  }, []);

  const select = (item: CategoryItem) => {
    const tmdbId = Number(item.tmdb) || 0;
    if (type === "movies") onNavigateToContent("movie", { tmdbId, streamId: Number(item.stream_id) });
    else onNavigateToContent("series", { tmdbId, seriesId: Number(item.series_id) });
  };

  const g = width > 0 ? gridGeometry(width) : null;
  const rowCount = g ? Math.ceil(items.length / g.columns) : 0;
  const header = 120;
  const range = g ? visibleGridRows(Math.max(0, view.top - header), view.height, g.rowHeight, rowCount) : { first: 0, last: -1 };
  const rows = [];
  for (let r = range.first; g && r <= range.last; r++) {
    const cards = items.slice(r * g.columns, (r + 1) * g.columns);
    rows.push(
      <div
        key={r}
        className="category-grid-row"
        style={{ position: "absolute", top: r * g.rowHeight, left: GRID.left, right: GRID.right, display: "flex", gap: GRID.gap }}>
        {cards.map((item, i) => (
          <CategoryDetailCard
            key={String(item.stream_id ?? item.series_id ?? item.name ?? i)}
            item={item}
            type={type}
            width={g.cardWidth}
            onSelect={() => select(item)}
          />
        ))}
      </div>,
    );
  }

  return (
    <WatchlistAccessContext.Provider value={access}>
      <div className="category-detail-page scrollbar-thin" ref={pageRef} data-media-type={type === "movies" ? "movie" : "series"}>
        <header className="category-detail-header">
          <button type="button" className="category-back-btn" title={t("details:back")} aria-label={t("details:back")} onClick={onBack}>
            <svg width="40" height="40" viewBox="0 0 40 40" aria-hidden="true">
              <path d="M24 10 L14 20 L24 30" fill="none" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
            </svg>
          </button>
          <h1>{categoryName}</h1>
          <span className="category-count">{t("details:titles_count", { count: items.length })}</span>
        </header>
        {items.length === 0 ? (
          <div className="category-empty">
            <h2>{t("details:empty_title")}</h2>
            <p>{t("details:empty_desc")}</p>
          </div>
        ) : (
          g && (
            <div className="category-grid" style={{ position: "relative", height: rowCount * g.rowHeight + GRID.gap }}>
              {rows}
            </div>
          )
        )}
      </div>
    </WatchlistAccessContext.Provider>
  );
}

export default CategoryDetailPage;
