// The main shell: the sidebar, the page of the active tab (from the table of
// lazily loaded pages in lazyPages.ts) with the fade between tabs, the film or
// series details above it, the update banner, the idle preloading of the
// pages once the catalogue is in, and the player over it all (the main
// interface hidden while it plays or launches).
import { Suspense, useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { useNavigation, type Tab } from "../navigation/NavigationProvider";
import { useLiveTvData } from "../player/liveTvData";
import { PlayerLayer, usePlayerCoversInterface } from "../pages/player/PlayerLayer";
import { usePlayer } from "../player/PlayerProvider";
import { getMovieDetail, getSeriesDetail } from "../metadata/DetailFetcher";
import { cancelContentOpenings, useContentNavigation, type ContentOpener } from "../session/contentNavigation";
import { useSession } from "../session/SessionProvider";
import { useUpdater } from "../updates/UpdaterProvider";
import type { MovieVersion, SeriesRecord } from "../catalogue/records";
import type { LightIndexes } from "../catalogue/lightIndexes";
import {
  CategoryDetailPage,
  DashboardPage,
  MovieDetailPage,
  SeriesDetailPage,
  SettingsPage,
  WatchlistPage,
  preloadLazyPages,
  tabPages,
  whenIdle,
} from "./lazyPages";
import type { SettingsPageProps } from "../pages/settings/SettingsPage";
import { Sidebar } from "./Sidebar";
import { UpdateNotice } from "./UpdateNotice";

const FADE_MS = 150;

export interface MainAppProps {
  /** The session's error banner, drawn above the shell. */
  banner: ReactNode;
  onLogout(): void;
  /** What the root gives the settings page: the active profile and the way out of guest mode. */
  settings: SettingsPageProps;
  /** Dialogs drawn over the shell. */
  children?: ReactNode;
}

export function MainApp({ banner, onLogout, settings, children }: MainAppProps) {
  const iptv = useSession();
  const nav = useNavigation();
  const updater = useUpdater();
  const [tabFading, setTabFading] = useState(false);
  const player = usePlayer();
  const liveTvData = useLiveTvData();
  const { t } = useTranslation();
  const playerCovers = usePlayerCoversInterface();

  useEffect(() => {
    if (!iptv.isLoggedIn || !iptv.lightIndexes) return;
    return whenIdle(() => void preloadLazyPages(), 3000);
  }, [iptv.isLoggedIn, iptv.lightIndexes]);

  useEffect(() => {
    if (iptv.isLoggedIn && iptv.homeTab && iptv.homeTab !== nav.activeTab) nav.setActiveTab(iptv.homeTab);
    // Only a new login or home tab moves the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [iptv.isLoggedIn, iptv.homeTab]);

  const changeTab = useCallback(
    (tab: Tab) => {
      const detailOpen = nav.selectedMovie !== null || nav.selectedSeries !== null || nav.categoryDetail !== null;
      if (tab === nav.activeTab && !detailOpen) return;
      setTabFading(true);
      setTimeout(() => {
        nav.setActiveTab(tab);
        nav.setActiveCategoryId("all");
        nav.setSearchQuery("");
        nav.closeSeriesDetail();
        nav.closeMovieDetail();
        setTimeout(() => setTabFading(false), FADE_MS);
      }, FADE_MS);
    },
    [nav],
  );

  const opener = useContentNavigation();
  const homeCovered =
    player.currentlyPlaying !== null || player.isTransitioningToPlayer || nav.selectedMovie !== null || nav.selectedSeries !== null;

  // Closing a detail drops every open still in progress, then fades back.
  const closeDetailWithTransition = useCallback(() => {
    cancelContentOpenings();
    setTabFading(true);
    setTimeout(() => {
      nav.goBack();
      setTimeout(() => setTabFading(false), FADE_MS);
    }, FADE_MS);
  }, [nav]);

  const searchTitle = useCallback(
    (title: string) => {
      nav.setActiveTab("search");
      nav.setSearchQuery(title);
    },
    [nav],
  );

  const detailOpen = player.currentlyPlaying === null && (nav.selectedMovie !== null || nav.selectedSeries !== null);
  return (
    <div className={`container${player.currentlyPlaying ? " player-active" : ""}`} data-page-state="MainApp">
      {banner}
      <div className={`transition-overlay${player.isTransitioningToPlayer ? " visible" : ""}`} />
      {detailOpen && (
        <div className={`detail-overlay${player.isTransitioningToPlayer ? " detail-overlay--transitioning" : ""}`}>
          <Suspense fallback={null}>
            {nav.selectedMovie ? (
              <ErrorBoundary context="MovieDetail" onClose={closeDetailWithTransition}>
                <MovieDetailPage
                  key={`${nav.selectedMovie.tmdbId}-${nav.selectedMovie.versions[0]?.stream_id ?? ""}`}
                  tmdbId={nav.selectedMovie.tmdbId}
                  versions={nav.selectedMovie.versions}
                  lightIndexes={iptv.lightIndexes}
                  onBack={closeDetailWithTransition}
                  onLoadVersion={getMovieDetail as (id: number | string) => Promise<MovieVersion | null>}
                  onNavigateToMovie={(tmdbId, streamId) => {
                    const entry = iptv.lightIndexes?.movies.get(streamId);
                    void opener.openMovie({
                      stream_id: streamId,
                      tmdb: tmdbId,
                      name: entry?.name ?? "",
                      container_extension: entry?.containerExt || undefined,
                    });
                  }}
                />
              </ErrorBoundary>
            ) : (
              nav.selectedSeries && (
                <ErrorBoundary context="SeriesDetail" onClose={closeDetailWithTransition}>
                  <SeriesDetailPage
                    key={String(nav.selectedSeries.series_id)}
                    series={nav.selectedSeries}
                    onBack={closeDetailWithTransition}
                    onLoadVersion={getSeriesDetail as (id: number | string) => Promise<SeriesRecord | null>}
                  />
                </ErrorBoundary>
              )
            )}
          </Suspense>
        </div>
      )}
      <div className={`tab-transition-overlay${tabFading ? " active" : ""}`} />
      {player.currentlyPlaying && <div className="player-mode" />}
      <div className={`main-ui${playerCovers ? " is-hidden" : ""}`}>
        <div className="background-layer" />
        <Sidebar activeTab={nav.activeTab} onTabChange={changeTab} onLogout={onLogout} iptvStatus={iptv.iptvStatus} />
        <main>
          <Suspense fallback={null}>
            <MainTabContent
              lightIndexes={iptv.lightIndexes}
              iptvStatus={iptv.iptvStatus}
              opener={opener}
              homeCovered={homeCovered}
              onSearchTitle={searchTitle}
              onTab={changeTab}
              settings={settings}
            />
          </Suspense>
        </main>
      </div>
      <UpdateNotice updater={updater} />
      <PlayerLayer
        liveTvData={liveTvData}
        selectedMovieTmdbId={nav.selectedMovie?.tmdbId}
        wrapOverlay={(overlay) => (
          <ErrorBoundary context="Player" onClose={() => void player.stop()} closeLabel={t("common:error_boundary_close_player")}>
            {overlay}
          </ErrorBoundary>
        )}
      />
      {children}
    </div>
  );
}

interface MainTabContentProps {
  lightIndexes: LightIndexes | null;
  iptvStatus: string;
  opener: ContentOpener;
  homeCovered: boolean;
  onSearchTitle(title: string): void;
  onTab(tab: Tab): void;
  settings: SettingsPageProps;
}

/** The page of the active tab, or the open category above it. */
function MainTabContent({ lightIndexes, iptvStatus, opener, homeCovered, onSearchTitle, onTab, settings }: MainTabContentProps) {
  const nav = useNavigation();
  const navigate = opener.navigateToContent;
  const onNavigateToContent = useCallback(
    (kind: "movie" | "series", ids: { tmdbId: number; streamId?: number; seriesId?: number }) => void navigate(kind, ids),
    [navigate],
  );
  const openCategory = useCallback(
    (categoryId: string, categoryName: string, items: unknown[], type: "movies" | "series") =>
      nav.navigateToCategory({ categoryId, categoryName, items, type }),
    [nav],
  );
  if (nav.categoryDetail) {
    const c = nav.categoryDetail;
    return (
      <ErrorBoundary context="CategoryDetail">
        <div className="content-wrapper">
          <CategoryDetailPage
            categoryName={c.categoryName}
            items={c.items as never[]}
            type={c.type}
            onNavigateToContent={onNavigateToContent}
            onBack={nav.goBack}
          />
        </div>
      </ErrorBoundary>
    );
  }
  if (nav.activeTab === "dashboard") {
    if (!lightIndexes) return <div className="content-wrapper dashboard-wrapper" />;
    return (
      <ErrorBoundary context="Dashboard">
        <div className="content-wrapper dashboard-wrapper">
          <DashboardPage
            lightIndexes={lightIndexes}
            iptvStatus={iptvStatus}
            heroPaused={homeCovered}
            onNavigateToContent={onNavigateToContent}
            onOpenCategoryDetail={openCategory}
            onSearchTitle={onSearchTitle}
          />
        </div>
      </ErrorBoundary>
    );
  }
  if (nav.activeTab === "watchlist" && lightIndexes) {
    return (
      <ErrorBoundary context="Watchlist">
        <WatchlistPage
          lightIndexes={lightIndexes}
          onNavigateToContent={onNavigateToContent}
          onNavigateToTab={(tab) => onTab(tab as Tab)}
          onSearchTitle={onSearchTitle}
        />
      </ErrorBoundary>
    );
  }
  if (nav.activeTab === "settings") return <SettingsPage {...settings} />;
  const Page = tabPages[nav.activeTab];
  return Page ? <Page /> : null;
}
