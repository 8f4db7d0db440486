// The IPTV session of the open space: which source is in use, whether its
// catalogue is loaded, the in-memory indexes, and the five flows that change
// them (login, resume, refresh, provider change, logout; the three long ones
// in sessionFlows.ts, over the state and refs held here). Every long flow
// captures the session generation and the account database at its start and
// goes on only while both are unchanged: a second login, a logout or another
// space makes the first flow stop at its next checkpoint without touching the
// session, the vault or the tables.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSupabaseAuth } from "./SupabaseAuthProvider";
import { isCorruptionError } from "../backend/errors";
import { cancelCatalogIngestions } from "../refresh/CatalogIngestion";
import { loadLightIndexes } from "../refresh/Catalog";
import { clearDashboardCache } from "../metadata/dashboardCache";
import { fillTmdbMapsLater, type LightIndexes } from "../catalogue/lightIndexes";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { checkLocalDatabase } from "../stores/databaseDamage";
import { getDatabaseFileName, isDatabaseOf, setMeta } from "../database/SQLite";
import { stopGuideSync } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { resetLiveSelection } from "../live/liveSelection";
import { clearDetailCache } from "../metadata/DetailFetcher";
import { rememberLightIndexes } from "../metadata/titleLinks";
import type { Tab } from "../navigation/NavigationProvider";
import {
  hasNewerCatalog,
  invalidatePreparedCatalog,
  registerIndexesSetter,
  resetCatalogGate,
  stopAutoRefresh,
  updateAutoRefreshCredentials,
} from "../refresh/autoRefresh";
import { isSameProviderHost } from "../sources/providerAddress";
import { isM3uSource } from "../sources/sourceForm";
import { devLog } from "../stores/devLog";
import { stopResyncScheduler } from "../sync/cloudSync";
import { clearAll, getCredentialsAtStartup, hasData, saveCredentials, type ProviderCredentials } from "../vault/StorageService";
import { loginFlow, refreshFlow, resumeFlow, type SessionFlowContext } from "./sessionFlows";
import { useSettingsContentCounts } from "./contentCounts";
import { catalogueStatus, type PendingProviderChange, type SessionValue } from "./sessionValue";

const log = createLogger("Session");

export type { PendingProviderChange, SessionValue };
export type { SettingsContentCounts } from "./contentCounts";

const Context = createContext<SessionValue | null>(null);

export function useSession(): SessionValue {
  const value = useContext(Context);
  if (!value) throw new Error("useSession must be used within a SessionProvider");
  return value;
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const { t, i18n } = useTranslation();
  const { isDbReady, spaceKey, user } = useSupabaseAuth();
  const userId = user?.id ?? null;
  const [isLoggedIn, setLoggedIn] = useState(false);
  const [isLoading, setLoading] = useState(false);
  const [isLoadingSavedData, setLoadingSavedData] = useState(false);
  const [progress, setProgress] = useState(0);
  const [hasSavedSession, setHasSaved] = useState(false);
  const [isChecking, setChecking] = useState(true);
  const [credentials, setCredentials] = useState<ProviderCredentials | null>(null);
  const [accountInfo, setAccountInfo] = useState<Record<string, unknown> | null>(null);
  const [lightIndexes, setLightIndexes] = useState<LightIndexes | null>(null);
  const [partial, setPartial] = useState(false);
  const [homeTab, setHomeTab] = useState<Tab | null>(null);
  const [activeProfileId, setActiveProfileId] = useState<string | null>(null);
  const [sourceChanged, setSourceChanged] = useState(false);
  const [pendingProviderChange, setPending] = useState<PendingProviderChange | null>(null);
  const [sessionError, setSessionError] = useState<string | null>(null);

  const generation = useRef(0);
  const savedCredsRef = useRef<ProviderCredentials | null>(null);
  const confirmedChange = useRef(false);
  const credentialsRef = useRef<ProviderCredentials | null>(null);
  const userRef = useRef<string | null>(userId);
  userRef.current = userId;
  // The login running now, so that the next one waits for its ingestion to end
  // (cancelled) before it writes: two ingestions never interleave in the tables.
  const runningLogin = useRef<Promise<void> | null>(null);
  credentialsRef.current = credentials;
  const isLoggedInRef = useRef(isLoggedIn);
  isLoggedInRef.current = isLoggedIn;
  const isLoadingRef = useRef(isLoading || isLoadingSavedData);
  isLoadingRef.current = isLoading || isLoadingSavedData;

  /**
   * A flow's currency test: the session generation is unchanged, the same user is signed in and, for a user,
   * the account database in use is still theirs. The database name is compared as well, so that a guest's
   * flow also stops when the space changes before the logout that follows it has run.
   */
  const captureFlow = useCallback(() => {
    const gen = generation.current;
    const user = userRef.current;
    const dbName = getDatabaseFileName();
    const isCurrent = () =>
      generation.current === gen && userRef.current === user && (user === null || isDatabaseOf(user)) && getDatabaseFileName() === dbName;
    return { gen, user, isCurrent };
  }, []);

  /** My List matched to the new catalogue's stream ids; the re-linked rows go to the cloud of the user signed in now. */
  // Saved-session check, each time the account database becomes ready.
  useEffect(() => {
    if (!isDbReady) {
      setChecking(true);
      return;
    }
    let cancelled = false;
    setChecking(true);
    (async () => {
      let saved = false;
      try {
        const creds = await getCredentialsAtStartup();
        if (creds) savedCredsRef.current = creds;
        saved = creds !== null && (await hasData());
        log.info(saved ? "Session sauvegardée détectée" : "Aucune session sauvegardée");
      } catch (err) {
        log.warn("Lecture de la session sauvegardée impossible", err);
      }
      if (cancelled) return;
      setHasSaved(saved);
      setChecking(false);
    })();
    return () => {
      cancelled = true;
    };
  }, [isDbReady, spaceKey]);

  const resetSessionState = useCallback(() => {
    setSessionError(null);
    setLoading(false);
    setProgress(0);
    setLoggedIn(false);
    setLightIndexes(null);
    clearDashboardCache();
    clearDetailCache();
    resetLiveSelection();
    setCredentials(null);
    setAccountInfo(null);
    setActiveProfileId(null);
    setSourceChanged(false);
  }, []);

  const logout = useCallback(async () => {
    log.info("🚪 Logout");
    generation.current += 1;
    stopGuideSync();
    resetCatalogGate();
    void stopAutoRefresh();
    await cancelCatalogIngestions();
    void stopResyncScheduler();
    resetSessionState();
  }, [resetSessionState]);

  // Another space: the remembered credentials are another space's.
  const firstSpace = useRef(true);
  useEffect(() => {
    if (firstSpace.current) {
      firstSpace.current = false;
      return;
    }
    savedCredsRef.current = null;
    void logout();
  }, [spaceKey, logout]);

  // The space closed under a logged-in session (the account session was lost,
  // or signed out before the root's own logout): its catalogue goes with it.
  const wasDbReady = useRef(isDbReady);
  useEffect(() => {
    const closed = wasDbReady.current && !isDbReady;
    wasDbReady.current = isDbReady;
    if (closed && (isLoggedInRef.current || isLoadingRef.current)) void logout();
  }, [isDbReady, logout]);

  const finishStale = useCallback((gen: number, prefix: string, reason: string) => {
    devLog("session", prefix + reason);
    if (gen === generation.current) {
      setLoading(false);
      setProgress(0);
    }
  }, []);

  const flow = useMemo<SessionFlowContext>(
    () => ({
      t,
      i18n,
      generation,
      runningLogin,
      savedCredsRef,
      confirmedChange,
      credentialsRef,
      userRef,
      captureFlow,
      finishStale,
      setLoggedIn,
      setLoading,
      setLoadingSavedData,
      setProgress,
      setHasSaved,
      setCredentials,
      setAccountInfo,
      setLightIndexes,
      setPartial,
      setHomeTab,
      setSourceChanged,
      setPending,
      setSessionError,
    }),
    [t, i18n, captureFlow, finishStale],
  );

  const runLogin = useCallback((creds: ProviderCredentials) => loginFlow(flow, creds), [flow]);

  const login = useCallback(
    (creds: ProviderCredentials) => {
      const run = runLogin(creds);
      runningLogin.current = run;
      return run.finally(() => {
        if (runningLogin.current === run) runningLogin.current = null;
      });
    },
    [runLogin],
  );

  const cancelLogin = useCallback(async () => {
    const gen = ++generation.current;
    await cancelCatalogIngestions();
    if (gen !== generation.current) return;
    setLoading(false);
    setProgress(0);
  }, []);

  const resumeSession = useCallback(() => resumeFlow(flow), [flow]);

  const refreshSources = useCallback(() => refreshFlow(flow), [flow]);

  const startFresh = useCallback(async () => {
    await clearAll();
    savedCredsRef.current = null;
    setHasSaved(false);
    setActiveProfileId(null);
    setSourceChanged(false);
  }, []);

  const fullReset = useCallback(() => {
    log.info("💥 Full Reset — state React remis à zéro");
    generation.current += 1;
    stopGuideSync();
    resetCatalogGate();
    void stopAutoRefresh();
    void stopResyncScheduler();
    resetSessionState();
    setHasSaved(false);
    savedCredsRef.current = null;
  }, [resetSessionState]);

  const confirmProviderChange = useCallback(
    (accept: boolean) => {
      if (!pendingProviderChange) return;
      const { creds } = pendingProviderChange;
      setPending(null);
      if (accept) {
        devLog("session", "✅ Provider change accepted — wiping + re-login");
        confirmedChange.current = true;
        void login(creds);
      } else {
        devLog("session", "❌ Provider change refused — cancelled");
        setSessionError(t("common:provider_change_cancelled"));
      }
    },
    [pendingProviderChange, login, t],
  );

  const updateCredentials = useCallback(
    async (creds: ProviderCredentials) => {
      const active = credentialsRef.current;
      if (active && !isSameProviderHost(active.host, creds.host)) {
        setPending({ from: active.host, to: creds.host, creds });
        return;
      }
      if (isM3uSource(creds)) return login(creds);
      const answer = await new XtreamApiService(creds).authenticate();
      setCredentials(creds);
      setAccountInfo((answer.user_info as Record<string, unknown>) ?? null);
      await saveCredentials(creds);
      savedCredsRef.current = creds;
      updateAutoRefreshCredentials(creds);
    },
    [login],
  );

  const selectProfile = useCallback(async (id: string) => {
    setActiveProfileId(id);
    try {
      await setMeta("active_profile_id", id);
    } catch (err) {
      log.warn("Profil choisi non noté dans la base :", err);
      if (isCorruptionError(err)) await checkLocalDatabase();
    }
    log.info("👤 Profil sélectionné");
  }, []);

  // The title links reach the catalogue between renders (background linking,
  // the preference switch): they must change the very indexes the pages draw,
  // so the indexes registered with them are always the ones in this state.
  useEffect(() => rememberLightIndexes(lightIndexes), [lightIndexes]);

  // The catalogue swap installs refreshed catalogues through the session's setter.
  useEffect(() => {
    registerIndexesSetter(setLightIndexes);
    return () => registerIndexesSetter(null);
  }, []);

  // The guide remap changed the channels' guide links: read the indexes again.
  useEffect(() => {
    const onEpg = () => {
      if (hasNewerCatalog()) return invalidatePreparedCatalog("liens du guide TV recalculés");
      const { isCurrent } = captureFlow();
      loadLightIndexes({ remember: false })
        .then((ix) => {
          if (!isCurrent() || !isLoggedInRef.current) return;
          if (hasNewerCatalog()) return invalidatePreparedCatalog("liens du guide TV recalculés");
          setLightIndexes(ix);
          log.info("✅ LightIndex rebuilt after EPG update");
        })
        .catch(() => {});
    };
    window.addEventListener("epgUpdated", onEpg);
    return () => window.removeEventListener("epgUpdated", onEpg);
  }, [captureFlow]);
  const contentCountsOf = useSettingsContentCounts(lightIndexes);

  // The TMDB maps of a new catalogue are filled once the main interface shows it.
  useEffect(() => (isLoggedIn && lightIndexes ? fillTmdbMapsLater(lightIndexes) : undefined), [isLoggedIn, lightIndexes]);

  const value = useMemo<SessionValue>(
    () => ({
      isLoggedIn,
      isLoading,
      isLoadingSavedData,
      progress,
      hasSavedSession,
      isCheckingSavedSession: isChecking,
      credentials,
      accountInfo,
      lightIndexes,
      get settingsContentCounts() {
        return contentCountsOf();
      },
      iptvStatus: catalogueStatus(lightIndexes, partial),
      homeTab,
      activeProfileId,
      sourceChanged,
      pendingProviderChange,
      sessionError,
      login,
      resumeSession,
      refreshSources,
      logout,
      startFresh,
      fullReset,
      updateCredentials,
      setActiveTabAfterAuth: setHomeTab,
      selectProfile,
      confirmProviderChange,
      clearSessionError: () => setSessionError(null),
      cancelLogin,
    }),
    [
      isLoggedIn,
      isLoading,
      isLoadingSavedData,
      progress,
      hasSavedSession,
      isChecking,
      credentials,
      accountInfo,
      lightIndexes,
      contentCountsOf,
      partial,
      homeTab,
      activeProfileId,
      sourceChanged,
      pendingProviderChange,
      sessionError,
      login,
      resumeSession,
      refreshSources,
      logout,
      startFresh,
      fullReset,
      updateCredentials,
      selectProfile,
      confirmProviderChange,
      cancelLogin,
    ],
  );
  return <Context.Provider value={value}>{children}</Context.Provider>;
}
