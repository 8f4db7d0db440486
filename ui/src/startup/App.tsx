// The application root: chooses the screen from the account session, the
// profiles and the IPTV session, and shows the window once the first stable
// screen is drawn. The sign-out dialog, the session's banner and the
// provider-change dialog belong to several screens and are built here.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import logoUrl from "../assets/logo.svg";
import { useSupabaseAuth } from "../session/SupabaseAuthProvider";
import { useProfiles } from "../accounts/useProfiles";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { LocalDbNotice } from "../components/LocalDbNotice";
import { ZoqButton } from "../components/ZoqButton";
import { resetDevice, useLocalDatabaseDamaged } from "../stores/databaseDamage";
import { createLogger } from "../lib/logger";
import { SupabaseAuthPage } from "../pages/auth/SupabaseAuthPage";
import { ProfileSelectorPage } from "../pages/profiles/ProfileSelectorPage";
import { XtreamLoginPage } from "../pages/sources/XtreamLoginPage";
import { useSession } from "../session/SessionProvider";
import { useUpdater } from "../updates/UpdaterProvider";
import { LoadingScreen } from "./LoadingScreen";
import { perfMark } from "./lazyPages";
import { MainApp } from "./MainApp";
import { UpdateNotice } from "./UpdateNotice";

const log = createLogger("App");

export type PageState = "LoadingScreen" | "SupabaseAuthPage" | "ProfileLoading" | "ProfileSelectorPage" | "XtreamLoginPage" | "MainApp";

export function App() {
  const { t } = useTranslation("common");
  const auth = useSupabaseAuth();
  const iptv = useSession();
  const updater = useUpdater();
  const dbDamaged = useLocalDatabaseDamaged();
  const [logoutOpen, setLogoutOpen] = useState(false);
  const [pendingMode, setPendingMode] = useState<null | "login" | "register">(null);

  const profiles = useProfiles({
    userId: auth.isGuest ? null : (auth.user?.id ?? null),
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

  const leaveGuest = useCallback(
    async (mode: null | "login" | "register") => {
      setLogoutOpen(false);
      await iptv.logout();
      await auth.leaveGuestMode();
      profiles.resetProfiles();
      setPendingMode(mode);
    },
    [iptv, auth, profiles],
  );

  // The settings page's account section: the active profile with its rename, and the guest card's way out.
  const settings = {
    profileName: profiles.activeProfile?.display_name ?? null,
    profileId: profiles.activeProfileId,
    onProfileRenamed: () => void profiles.refreshProfiles(),
    onLeaveGuest: (mode: "login" | "register") => void leaveGuest(mode),
  };

  const confirmLogout = useCallback(async () => {
    if (auth.isGuest) return leaveGuest(null);
    setLogoutOpen(false);
    await auth.signOut();
    await iptv.logout();
    profiles.resetProfiles();
  }, [auth, iptv, profiles, leaveGuest]);

  const continueAsGuest = useCallback(async () => {
    await iptv.logout();
    profiles.resetProfiles();
    auth.enterGuestMode();
  }, [iptv, profiles, auth]);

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
      <button type="button" aria-label={t("common:dismiss")} onClick={iptv.clearSessionError}>
        ✕
      </button>
    </div>
  );

  if (auth.loading)
    return (
      <div data-page-state="LoadingScreen">
        <LoadingScreen />
      </div>
    );
  if (!auth.session && !auth.isGuest) {
    return (
      <div data-page-state="SupabaseAuthPage">
        <SupabaseAuthPage
          initialMode={pendingMode === "register" ? "register" : "login"}
          onContinueAsGuest={() => void continueAsGuest()}
        />
        <UpdateNotice updater={updater} />
      </div>
    );
  }
  if (iptv.isLoadingSavedData) return <LoadingScreen text={t("common:session_loading")} hint={t("common:session_loading_hint")} />;
  if (profiles.profilesLoading || (iptv.isCheckingSavedSession && !profiles.profileSelected) || profiles.guestResumeDue) {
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
            <LocalDbNotice damaged={dbDamaged} onReset={resetDevice} />
            <ZoqButton onClick={() => void profiles.fetchProfiles()}>{t("common:profile_retry")}</ZoqButton>
            <ZoqButton variant="secondary" color="red" onClick={() => setLogoutOpen(true)}>
              {t("common:profile_sign_out")}
            </ZoqButton>
          </div>
          {logoutDialog}
          <UpdateNotice updater={updater} />
        </div>
      );
    }
    if (profiles.profileSelected && iptv.isLoggedIn) {
      return (
        <MainApp banner={sessionBanner} onLogout={() => setLogoutOpen(true)} settings={settings}>
          {logoutDialog}
          {providerDialog}
        </MainApp>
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
            onCancel={() => void iptv.cancelLogin()}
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
