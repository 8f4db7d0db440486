// The "search" tab: one input, then the matching films, series and channels
// of the active source as three rows.
import { useEffect, useRef, type PointerEvent } from "react";
import { useTranslation } from "react-i18next";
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
import "../../live/live.css";
import "./search.css";

export interface GlobalSearchPageProps {
  onNavigateToContent(kind: "movie" | "series", ids: { tmdbId: number; streamId?: number; seriesId?: number }): void;
  searchQuery: string;
  onSearchChange(query: string): void;
  lightIndexes: LightIndexes | null;
}

function PosterRow<T extends MovieEntry | SeriesEntry>(p: {
  title: string;
  icon: string;
  groups: SearchGroup<T>[];
  prefixes: readonly string[];
  onOpen(g: SearchGroup<T>): void;
}) {
  if (p.groups.length === 0) return null;
  return (
    <section className="search-row">
      <h2 className="search-row__title">
        <span aria-hidden>{p.icon}</span> {p.title}
      </h2>
      <div className="search-row__track">
        {p.groups.map((g) => {
          const e = g.representative;
          const picture = catalogIconUrl(e, p.prefixes);
          return (
            <button key={g.groupKey} type="button" className="search-card" data-id={e.id} onClick={() => p.onOpen(g)} title={e.name}>
              <div className="search-card__poster">
                {picture ? <img src={picture} alt="" loading="lazy" /> : <span className="search-card__noposter">🎬</span>}
                {g.items.length > 1 && <span className="search-card__sources">{`${g.items.length} sources`}</span>}
              </div>
              <span className="search-card__name">{e.name}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

export function TvCarouselSection({ title, channels, prefixes }: { title: string; channels: LiveEntry[]; prefixes: readonly string[] }) {
  const player = usePlayer();
  const favorites = useStore(liveTvBookmarksStore, (s) => s.favorites);
  const track = useRef<HTMLDivElement>(null);
  const drag = useRef({ down: false, x: 0, left: 0, moved: false });
  if (channels.length === 0) return null;
  const onDown = (e: PointerEvent) => {
    drag.current = { down: true, x: e.clientX, left: track.current?.scrollLeft ?? 0, moved: false };
  };
  const onMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d.down || !track.current) return;
    if (Math.abs(e.clientX - d.x) > 5) d.moved = true;
    if (d.moved) {
      track.current.scrollLeft = d.left - (e.clientX - d.x);
      track.current.style.cursor = "grabbing";
    }
  };
  const onUp = () => {
    drag.current.down = false;
    if (track.current) track.current.style.cursor = "grab";
  };
  const unlessDragged = (fn: () => void) => () => {
    if (!drag.current.moved) fn();
  };
  return (
    <section className="search-row">
      <h2 className="search-row__title">
        <span aria-hidden>📺</span> {title}
      </h2>
      <div
        className="search-row__track search-row__track--tv"
        ref={track}
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerLeave={onUp}>
        {channels.map((c) => {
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
  const prefixes = lightIndexes?.iconPrefixes ?? [];
  const tmdbOf = (e: { tmdbId: number }) => e.tmdbId || 0;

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
        <PosterRow
          title={t("movies_title", { count: results.movies.length })}
          icon="🎬"
          groups={results.movies}
          prefixes={prefixes}
          onOpen={(g) => onNavigateToContent("movie", { tmdbId: tmdbOf(g.representative), streamId: g.representative.id })}
        />
        <PosterRow
          title={t("series_title", { count: results.series.length })}
          icon="⭐"
          groups={results.series}
          prefixes={prefixes}
          onOpen={(g) => onNavigateToContent("series", { tmdbId: tmdbOf(g.representative), seriesId: g.representative.id })}
        />
        <TvCarouselSection title={t("tv_title", { count: results.live.length })} channels={results.live} prefixes={prefixes} />
      </>
    );

  return (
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
  );
}

/** The tab page: the navigation's search text and the session's catalogue. */
export default function SearchTab() {
  const nav = useNavigation();
  const { lightIndexes } = useSession();
  const opener = useContentNavigation();
  return (
    <GlobalSearchPage
      searchQuery={nav.searchQuery}
      onSearchChange={nav.setSearchQuery}
      lightIndexes={lightIndexes}
      onNavigateToContent={(kind, ids) => void opener.navigateToContent(kind, ids)}
    />
  );
}
