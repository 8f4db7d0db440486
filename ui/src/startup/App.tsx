// The application root: chooses the screen from the account session, the
// profiles and the IPTV session, shows the window once the first stable
// screen is drawn, and lays out the main shell with its dialogs.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import logoUrl from "../assets/logo.svg";
import { useSupabaseAuth } from "../accounts/SupabaseAuthProvider";
import { useProfiles } from "../accounts/useProfiles";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { ZoqButton } from "../components/ZoqButton";
import { LocalDbNotice } from "../database/LocalDatabase";
import { createLogger } from "../lib/logger";
import { useNavigation, type Tab } from "../navigation/NavigationProvider";
import { Sidebar } from "../navigation/Sidebar";
import { ProfileSelectorPage } from "../pages/ProfileSelectorPage";
import { SupabaseAuthPage } from "../pages/SupabaseAuthPage";
import { XtreamLoginPage } from "../pages/XtreamLoginPage";
import { useSession } from "../session/SessionProvider";
import { UpdateNotice } from "../updates/UpdateNotice";
import { useUpdater } from "../updates/UpdaterProvider";
import { LoadingScreen } from "./LoadingScreen";
import { perfMark, preloadLazyPages, whenIdle } from "./lazyPages";

const log = createLogger("App");
const FADE_MS = 150;

export type PageState = "LoadingScreen" | "SupabaseAuthPage" | "ProfileLoading" | "ProfileSelectorPage" | "XtreamLoginPage" | "MainApp";

export function App() {
  const { t } = useTranslation("common");
  const auth = useSupabaseAuth();
  const iptv = useSession();
  const nav = useNavigation();
  const updater = useUpdater();
  const [logoutOpen, setLogoutOpen] = useState(false);
  const [tabFading, setTabFading] = useState(false);
  const [pendingMode, setPendingMode] = useState<null | "login" | "register">(null);
  const [, setLiveTvViewMode] = useState<"grid" | "epg">("grid");

  const profiles = useProfiles({
    userId: auth.isGuest ? null : auth.user?.id ?? null,
    isLoggedIn: iptv.isLoggedIn,
    hasSavedSession: iptv.hasSavedSession,
    isCheckingSavedSession: iptv.isCheckingSavedSession,
    resumeSession: iptv.resumeSession,
    selectSessionProfile: iptv.selectProfile,
    isGuest: auth.isGuest,
  });

  useEffect(() => {
    if (auth.session) setPendingMode(null);
  }, [auth.session]);

  const stable = !auth.loading && ((!auth.session && !auth.isGuest) || profiles.profilesInitialized);
  useEffect(() => {
    if (!stable) return;
    perfMark("first-screen");
    window.__hideAppLoader?.();
  }, [stable]);

  useEffect(() => {
    if (!iptv.isLoggedIn || !iptv.lightIndexes) return;
    return whenIdle(() => void preloadLazyPages(), 3000);
  }, [iptv.isLoggedIn, iptv.lightIndexes]);

  useEffect(() => {
    if (iptv.isLoggedIn && iptv.homeTab && iptv.homeTab !== nav.activeTab) nav.setActiveTab(iptv.homeTab);
    // Only a new login or home tab moves the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [iptv.isLoggedIn, iptv.homeTab]);

  const leaveGuest = useCallback(
    async (mode: null | "login" | "register") => {
      setLogoutOpen(false);
      setLiveTvViewMode("grid");
      await iptv.logout();
      await auth.leaveGuestMode();
      profiles.resetProfiles();
      setPendingMode(mode);
    },
    [iptv, auth, profiles],
  );

  const confirmLogout = useCallback(async () => {
    if (auth.isGuest) return leaveGuest(null);
    setLogoutOpen(false);
    setLiveTvViewMode("grid");
    await auth.signOut();
    await iptv.logout();
    profiles.resetProfiles();
  }, [auth, iptv, profiles, leaveGuest]);

  const continueAsGuest = useCallback(async () => {
    await iptv.logout();
    profiles.resetProfiles();
    auth.enterGuestMode();
  }, [iptv, profiles, auth]);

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

  const logoutDialog = (
    <ConfirmDialog
      isOpen={logoutOpen}
      danger={false}
      title={t(auth.isGuest ? "common:guest_leave_title" : "navigation:logout")}
      message={t(auth.isGuest ? "common:guest_leave_confirm" : "common:logout_confirm")}
      confirmText={t(auth.isGuest ? "common:guest_leave_action" : "navigation:logout")}
      cancelText={t("common:cancel")}
      onConfirm={() => void confirmLogout().catch((err) => log.warn("Déconnexion en échec :", err))}
      onCancel={() => setLogoutOpen(false)}
    />
  );
  const providerDialog = (
    <ConfirmDialog
      isOpen={iptv.pendingProviderChange !== null}
      danger
      title={t("common:provider_change_title")}
      message={t("common:provider_change_message")}
      confirmText={t("common:provider_change_confirm")}
      cancelText={t("common:provider_change_cancel")}
      onConfirm={() => iptv.confirmProviderChange(true)}
      onCancel={() => iptv.confirmProviderChange(false)}
    />
  );
  const sessionBanner = iptv.sessionError && (
    <div className="session-error-banner" role="alert">
      <span>{iptv.sessionError}</span>
      <button type="button" aria-label={t("common:dismiss")} onClick={iptv.clearSessionError}>✕</button>
    </div>
  );

  if (auth.loading) return <div data-page-state="LoadingScreen"><LoadingScreen /></div>;
  if (!auth.session && !auth.isGuest) {
    return (
      <div data-page-state="SupabaseAuthPage">
        <SupabaseAuthPage initialMode={pendingMode === "register" ? "register" : "login"} onContinueAsGuest={() => void continueAsGuest()} />
        <UpdateNotice updater={updater} />
      </div>
    );
  }
  if (iptv.isLoadingSavedData) return <LoadingScreen text={t("common:session_loading")} hint={t("common:session_loading_hint")} />;
  if (profiles.profilesLoading || (iptv.isCheckingSavedSession && !profiles.profileSelected)) {
    return (
      <div data-page-state={profiles.profilesLoading ? "ProfileLoading" : undefined}>
        <LoadingScreen text={t("common:profile_loading")} />
      </div>
    );
  }
  if (profiles.profilesInitialized) {
    if (profiles.profilesError) {
      return (
        <div className="loading-screen profile-error" data-page-state="ProfileError">
          <img className="loading-screen__logo" src={logoUrl} alt="Zoq Player Logo" />
          <div className="loading-screen__content">
            <p className="loading-screen__text">{t("common:profile_error_network")}</p>
            <LocalDbNotice />
            <ZoqButton onClick={() => void profiles.fetchProfiles()}>{t("common:profile_retry")}</ZoqButton>
            <ZoqButton variant="secondary" color="red" onClick={() => setLogoutOpen(true)}>{t("common:profile_sign_out")}</ZoqButton>
          </div>
          {logoutDialog}
          <UpdateNotice updater={updater} />
        </div>
      );
    }
    if (profiles.profileSelected && iptv.isLoggedIn) {
      return (
        <div className="container" data-page-state="MainApp">
          {sessionBanner}
          <div className={`tab-transition-overlay${tabFading ? " active" : ""}`} />
          <div className="main-ui">
            <div className="background-layer" />
            <Sidebar activeTab={nav.activeTab} onTabChange={changeTab} onLogout={() => setLogoutOpen(true)} iptvStatus={iptv.iptvStatus} />
            <main />
          </div>
          <UpdateNotice updater={updater} />
          {logoutDialog}
          {providerDialog}
        </div>
      );
    }
    if (profiles.profileSelected) {
      return (
        <div className="container login-wrapper" data-page-state="XtreamLoginPage">
          {sessionBanner}
          {iptv.sourceChanged && <div className="source-warning-banner">{t("common:profile_source_changed_warning")}</div>}
          <XtreamLoginPage
            onLogin={iptv.login}
            isLoading={iptv.isLoading}
            progress={iptv.progress}
            guest={auth.isGuest}
            onBackToProfiles={auth.isGuest ? () => void leaveGuest(null) : () => profiles.setProfileSelected(false)}
          />
          {providerDialog}
          <UpdateNotice updater={updater} />
        </div>
      );
    }
    return (
      <div data-page-state="ProfileSelectorPage">
        <ProfileSelectorPage profiles={profiles.profiles} onSelectProfile={profiles.selectProfile} onSignOut={() => setLogoutOpen(true)} />
        {logoutDialog}
        <UpdateNotice updater={updater} />
      </div>
    );
  }
  return <LoadingScreen text={t("common:profile_loading")} />;
}
