// The "search" tab: one input, then the matching films, series and channels
// of the active source as three rows: poster rows of cards (kind badge, My
// List button, drag with its glide) and the channels' strip, dragged the
// same way.
import { useCallback, useEffect, useMemo, useRef } from "react";
import { useTranslation } from "react-i18next";
import type { CarouselItem } from "../../components/carousel/CarouselCard";
import { ContentCarousel, rootFontPx, useStagedCount } from "../../components/carousel/CarouselRows";
import { useInertiaScroll } from "../../components/carousel/useInertiaScroll";
import { WatchlistAccessContext, type WatchlistAccess } from "../../components/carousel/watchlistAccess";
import { catalogIconUrl } from "../../catalogue/lightCatalogue";
import type { LightIndexes, LiveEntry, MovieEntry, SeriesEntry } from "../../catalogue/lightIndexes";
import { ChannelCard } from "../../live/ChannelCard";
import { useNavigation } from "../../navigation/NavigationProvider";
import { usePlayer } from "../../player/PlayerProvider";
import type { SearchGroup } from "../../search/searchGroups";
import { useGlobalSearch } from "../../search/useGlobalSearch";
import { useContentNavigation } from "../../session/contentNavigation";
import { useSession } from "../../session/SessionProvider";
import { liveTvBookmarksStore, toggleFavorite } from "../../stores/LiveTvBookmarks";
import { useStore } from "../../stores/store";
import { WATCHLIST_UPDATED, isInWatchlist, toggleWatchlistWithNotice } from "../../watchlist/Watchlist";
import "../../live/live.css";
import "./search.css";

export interface GlobalSearchPageProps {
  onNavigateToContent(kind: "movie" | "series", ids: { tmdbId: number; streamId?: number; seriesId?: number }): void;
  searchQuery: string;
  onSearchChange(query: string): void;
  lightIndexes: LightIndexes | null;
}

const watchlistAccess: WatchlistAccess = { isInWatchlist, toggle: toggleWatchlistWithNotice, event: WATCHLIST_UPDATED };

const NO_PREFIXES: readonly string[] = [];

/** A group's card: its representative, with the count of its sources when it has more than one. */
function groupCard<T extends MovieEntry | SeriesEntry>(
  g: SearchGroup<T>,
  kind: "movie" | "series",
  prefixes: readonly string[],
  onOpen: GlobalSearchPageProps["onNavigateToContent"],
): CarouselItem {
  const e = g.representative;
  const ids = kind === "movie" ? { tmdbId: e.tmdbId || 0, streamId: e.id } : { tmdbId: e.tmdbId || 0, seriesId: e.id };
  return {
    id: e.id,
    title: e.name,
    image: catalogIconUrl(e, prefixes),
    mediaType: kind,
    tmdbId: e.tmdbId || undefined,
    streamId: e.id,
    overlayText: g.items.length > 1 ? `${g.items.length} sources` : undefined,
    onClick: () => onOpen(kind, ids),
  };
}

/**
 * The cards of the shown groups, one per group object for as long as the
 * icons and the opener stay: a keystroke that narrows the shown results keeps
 * the remaining groups, so their cards are the same items and are not drawn
 * again.
 */
function useGroupCards(prefixes: readonly string[], onOpen: GlobalSearchPageProps["onNavigateToContent"]) {
  return useMemo(() => {
    const cards = new WeakMap<object, CarouselItem>();
    return <T extends MovieEntry | SeriesEntry>(groups: SearchGroup<T>[], kind: "movie" | "series"): CarouselItem[] =>
      groups.map((g) => {
        let card = cards.get(g);
        if (!card) {
          card = groupCard(g, kind, prefixes, onOpen);
          cards.set(g, card);
        }
        return card;
      });
  }, [prefixes, onOpen]);
}

const RowIcon = ({ icon }: { icon: string }) => (
  <span className="search-row__icon" aria-hidden>
    {icon}
  </span>
);

// A channel card's slot in its row: the card's 11 rem and the track's gap of 1 rem (search.css).
const TV_SLOT_REM = 12;

export function TvCarouselSection({ title, channels, prefixes }: { title: string; channels: LiveEntry[]; prefixes: readonly string[] }) {
  const player = usePlayer();
  const favorites = useStore(liveTvBookmarksStore, (s) => s.favorites);
  const { ref, isDragging, handleMouseDown, dragStarted } = useInertiaScroll();
  const drawn = useStagedCount(channels, TV_SLOT_REM * rootFontPx());
  if (channels.length === 0) return null;
  const unlessDragged = (fn: () => void) => () => {
    if (!dragStarted.current) fn();
  };
  return (
    <section className="search-row">
      <h2 className="search-row__title">
        <RowIcon icon="📺" /> {title}
      </h2>
      <div className={`search-row__track search-row__track--tv${isDragging ? " grabbing" : ""}`} ref={ref} onMouseDown={handleMouseDown}>
        {channels.slice(0, drawn).map((c) => {
          const icon = catalogIconUrl(c, prefixes);
          return (
            <div key={c.id} className="search-tv-card" data-stream-id={c.id}>
              <ChannelCard
                channelName={c.name}
                streamIcon={icon}
                isFavorite={favorites.has(c.id)}
                onToggleFavorite={unlessDragged(() => void toggleFavorite(c.id))}
                onClick={unlessDragged(
                  () =>
                    void player.play({
                      stream_id: c.id,
                      name: c.name,
                      stream_type: "live",
                      stream_icon: icon,
                      category_id: c.categoryId,
                      epg_channel_id: c.epgChannelId ?? "",
                      matched_epg_id: c.matchedEpgId ?? "",
                      match_method: c.matchMethod ?? "",
                    }),
                )}
              />
            </div>
          );
        })}
      </div>
    </section>
  );
}

export function GlobalSearchPage({ onNavigateToContent, searchQuery, onSearchChange, lightIndexes }: GlobalSearchPageProps) {
  const { t } = useTranslation("search");
  const input = useRef<HTMLInputElement>(null);
  const { results, debouncedQuery } = useGlobalSearch(searchQuery, lightIndexes);
  useEffect(() => input.current?.focus(), []);
  const prefixes = lightIndexes?.iconPrefixes ?? NO_PREFIXES;
  const cardsOf = useGroupCards(prefixes, onNavigateToContent);
  const movieCards = useMemo(() => cardsOf(results.movies, "movie"), [cardsOf, results.movies]);
  const seriesCards = useMemo(() => cardsOf(results.series, "series"), [cardsOf, results.series]);

  let body;
  if (!debouncedQuery)
    body = (
      <div className="search-page__state">
        <span aria-hidden>🔎</span>
        <p>{t("start_typing")}</p>
      </div>
    );
  else if (results.total === 0)
    body = <div className="search-page__state search-page__no-results">{t("no_results", { query: debouncedQuery })}</div>;
  else
    body = (
      <>
        {results.movies.length > 0 && (
          <ContentCarousel
            title={t("movies_title", { count: results.movies.length })}
            titleIcon={<RowIcon icon="🎬" />}
            items={movieCards}
          />
        )}
        {results.series.length > 0 && (
          <ContentCarousel
            title={t("series_title", { count: results.series.length })}
            titleIcon={<RowIcon icon="⭐" />}
            items={seriesCards}
          />
        )}
        <TvCarouselSection title={t("tv_title", { count: results.live.length })} channels={results.live} prefixes={prefixes} />
      </>
    );

  return (
    <WatchlistAccessContext.Provider value={watchlistAccess}>
      <div className="search-page">
        <header className="search-page__header">
          <span aria-hidden>🔍</span>
          <input
            id="global-search-input"
            ref={input}
            type="text"
            autoComplete="off"
            placeholder={t("placeholder_global")}
            value={searchQuery}
            onChange={(e) => onSearchChange(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
          />
        </header>
        <div
          className="search-page__results"
          onScroll={() => {
            if (document.activeElement instanceof HTMLInputElement) document.activeElement.blur();
          }}>
          {body}
        </div>
      </div>
    </WatchlistAccessContext.Provider>
  );
}

/** The tab page: the navigation's search text and the session's catalogue. */
export default function SearchTab() {
  const nav = useNavigation();
  const { lightIndexes } = useSession();
  const opener = useContentNavigation();
  const open = useCallback<GlobalSearchPageProps["onNavigateToContent"]>((kind, ids) => void opener.navigateToContent(kind, ids), [opener]);
  return (
    <GlobalSearchPage
      searchQuery={nav.searchQuery}
      onSearchChange={nav.setSearchQuery}
      lightIndexes={lightIndexes}
      onNavigateToContent={open}
    />
  );
}
