// The main shell: the sidebar, the page of the active tab (from the table of
// lazily loaded pages in lazyPages.ts) with the fade between tabs, the update
// banner, the idle preloading of the pages once the catalogue is in, and the
// player over it all (the main interface hidden while it plays or launches).
import { Suspense, useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { useNavigation, type Tab } from "../navigation/NavigationProvider";
import { LivePlayerPanels } from "../player/LivePlayerPanels";
import { PlayerLayer, usePlayerCoversInterface } from "../player/PlayerLayer";
import { usePlayer } from "../player/PlayerProvider";
import { useSession } from "../session/SessionProvider";
import { useUpdater } from "../updates/UpdaterProvider";
import { preloadLazyPages, tabPages, whenIdle } from "./lazyPages";
import { Sidebar } from "./Sidebar";
import { UpdateNotice } from "./UpdateNotice";

const FADE_MS = 150;

export interface MainAppProps {
  /** The session's error banner, drawn above the shell. */
  banner: ReactNode;
  onLogout(): void;
  /** Dialogs drawn over the shell. */
  children?: ReactNode;
}

export function MainApp({ banner, onLogout, children }: MainAppProps) {
  const iptv = useSession();
  const nav = useNavigation();
  const updater = useUpdater();
  const [tabFading, setTabFading] = useState(false);
  const player = usePlayer();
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

  const Page = tabPages[nav.activeTab];
  return (
    <div className={`container${player.currentlyPlaying ? " player-active" : ""}`} data-page-state="MainApp">
      {banner}
      <div className={`tab-transition-overlay${tabFading ? " active" : ""}`} />
      <div className={`main-ui${playerCovers ? " is-hidden" : ""}`}>
        <div className="background-layer" />
        <Sidebar activeTab={nav.activeTab} onTabChange={changeTab} onLogout={onLogout} iptvStatus={iptv.iptvStatus} />
        <main>
          {Page && (
            <Suspense fallback={null}>
              <Page />
            </Suspense>
          )}
        </main>
      </div>
      <UpdateNotice updater={updater} />
      <PlayerLayer
        wrapOverlay={(overlay) => (
          <ErrorBoundary context="Player" onClose={() => void player.stop()} closeLabel={t("common:error_boundary_close_player")}>
            {overlay}
            <LivePlayerPanels />
          </ErrorBoundary>
        )}
      />
      {children}
    </div>
  );
}
