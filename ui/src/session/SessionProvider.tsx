// The IPTV session of the open space: which source is in use, whether its
// catalogue is loaded, the in-memory indexes, and the five flows that change
// them (login, resume, refresh, provider change, logout). Every long flow
// captures the session generation and the account database at its start and
// goes on only while both are unchanged: a second login, a logout or another
// space makes the first flow stop at its next checkpoint without touching the
// session, the vault or the tables.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSupabaseAuth } from "./SupabaseAuthProvider";
import { inactiveAccountInfo, isCorruptionError } from "../backend/errors";
import { cancelCatalogIngestions, getBackgroundRemapResult, loadSourceCatalog, readChangesSeq } from "../refresh/CatalogIngestion";
import { installPreparedCatalog, loadLightIndexes, prepareCatalogInstall } from "../refresh/Catalog";
import { clearDashboardCache } from "../metadata/dashboardCache";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { checkLocalDatabase } from "../stores/databaseDamage";
import { clearCatalogData, getDatabase, getDatabaseFileName, getMeta, isDatabaseOf, setMeta } from "../database/SQLite";
import { deleteEndedProgrammes, startAutoGuideSync, stopGuideSync } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { perfMark } from "../lib/perf";
import { resetLiveSelection } from "../live/liveSelection";
import { clearDetailCache } from "../metadata/DetailFetcher";
import { rememberLightIndexes } from "../metadata/titleLinks";
import type { Tab } from "../navigation/NavigationProvider";
import {
  clearRefreshRetryState,
  hasNewerCatalog,
  invalidatePreparedCatalog,
  registerIndexesSetter,
  resetCatalogGate,
  setInstalledCatalogSeq,
  startAutoRefresh,
  stopAutoRefresh,
  updateAutoRefreshCredentials,
} from "../refresh/autoRefresh";
import { isSameProviderHost, normalizeProviderHost } from "../sources/providerAddress";
import { isM3uSource } from "../sources/sourceForm";
import { devLog } from "../stores/devLog";
import { getHomePage, setLastProviderHash } from "../stores/Preferences";
import {
  setSyncUser,
  startResyncScheduler,
  stopResyncScheduler,
  syncOnLogin,
  syncOnResume,
  type CloudWatchlistItem,
} from "../sync/cloudSync";
import { clearAll, getCredentialsAtStartup, hasData, saveCredentials, type ProviderCredentials } from "../vault/StorageService";
import { applySyncedLanguage, loadAccountState, relinkMyList, wipeProviderData } from "./accountState";
import { checkProviderChange } from "./providerChange";
import { loginErrorKey, refreshErrorKey } from "./sessionErrors";
import { useSettingsContentCounts } from "./contentCounts";
import { catalogueStatus, type PendingProviderChange, type SessionValue } from "./sessionValue";
import { cloudNamesOtherProvider, purgeCloudWithin } from "./providerChange";

const log = createLogger("Session");
const ingestionLog = createLogger("Ingestion");

export type { PendingProviderChange, SessionValue };
export type { SettingsContentCounts } from "./contentCounts";

const Context = createContext<SessionValue | null>(null);

export function useSession(): SessionValue {
  const value = useContext(Context);
  if (!value) throw new Error("useSession must be used within a SessionProvider");
  return value;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Thrown inside a flow at a checkpoint it failed; caught by the flow itself. */
class StaleFlow extends Error {
  constructor(readonly reason: string) {
    super(reason);
  }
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
  const savedCreds = useRef<ProviderCredentials | null>(null);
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
        if (creds) savedCreds.current = creds;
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
    savedCreds.current = null;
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

  const runLogin = useCallback(
    async (creds: ProviderCredentials) => {
      ++generation.current;
      stopGuideSync();
      const previous = runningLogin.current;
      const { gen, user, isCurrent } = captureFlow();
      const check = (reason: string) => {
        if (!isCurrent()) throw new StaleFlow(reason);
      };
      if (previous) {
        await cancelCatalogIngestions();
        await previous.catch(() => {});
      }
      await stopResyncScheduler();
      resetCatalogGate();
      await stopAutoRefresh();
      setSessionError(null);
      devLog("session", "🔑 Login en cours...");
      setLoading(true);
      setProgress(0);
      try {
        try {
          await loadAccountState(i18n);
        } catch (err) {
          if (!isCurrent()) throw new StaleFlow("la session a changé pendant l'ouverture de la base");
          throw err;
        }
        check("la session a changé pendant l'ouverture de la base");
        const change = await checkProviderChange(creds, user !== null);
        check("la session a changé pendant la connexion");
        const confirmed = confirmedChange.current;
        confirmedChange.current = false;
        if (change.changed && !confirmed) {
          setPending({ from: "***", to: creds.host, creds });
          setLoading(false);
          return;
        }
        if (confirmed) {
          check("la session a changé avant l'effacement des données du fournisseur");
          try {
            await wipeProviderData(user !== null);
          } catch (err) {
            if (!isCurrent()) throw new StaleFlow("la session a changé pendant l'effacement des données du fournisseur");
            throw err;
          }
          await purgeCloudWithin(change.spelling);
        }
        check("la session a changé avant la lecture du catalogue");
        const lastProvider = await getMeta("lastProvider").catch(() => null);
        if (confirmed || lastProvider === null || !isSameProviderHost(lastProvider, creds.host)) {
          await clearCatalogData();
          devLog("session", "🧹 Catalogue vidé avant la connexion (autre fournisseur ou fournisseur inconnu)");
          clearDashboardCache();
          clearDetailCache();
        }
        check("la session a changé avant la lecture du catalogue");
        const result = await loadSourceCatalog(creds, (v) => isCurrent() && setProgress(v), isCurrent);
        check("la session a changé pendant la lecture du catalogue");
        setAccountInfo(result.userInfo);
        setCredentials(creds);
        setLightIndexes(result.indexes);
        setInstalledCatalogSeq(result.changesSeq);
        void getBackgroundRemapResult().then((ok) => {
          if (ok && isCurrent()) window.dispatchEvent(new CustomEvent("epgUpdated"));
        });
        setProgress(100);
        setPartial(result.partial);
        await setMeta("lastIngestionPartial", String(result.partial));
        await setMeta("lastFailedEndpoints", JSON.stringify(result.failedEndpoints));
        if (result.partial) ingestionLog.warn("⚠ Ingestion partielle:", result.failedEndpoints);
        check("la session a changé après la lecture du catalogue");
        check("la session a changé avant l'enregistrement des identifiants");
        await saveCredentials(creds);
        savedCreds.current = creds;
        await setMeta("lastProvider", change.spelling);
        await setLastProviderHash(change.spelling);
        check("la session a changé pendant l'enregistrement des identifiants");
        let cloudItems: CloudWatchlistItem[] = [];
        if (user) {
          try {
            setSyncUser(user);
            cloudItems = (await syncOnLogin()).watchlistItems;
            devLog("session", "☁️ Sync on login completed");
            await applySyncedLanguage(i18n);
          } catch (err) {
            log.warn("Sync on login failed:", err);
          }
          check("la session a changé pendant la synchro");
        }
        await relinkMyList(result.indexes, cloudItems, isCurrent, "login", () => userRef.current);
        check("la session a changé pendant la re-liaison de Ma liste");
        setHomeTab(getHomePage() as Tab);
        devLog("session", "✅ Login réussi");
        await deleteEndedProgrammes().catch(() => {});
        startAutoGuideSync();
        if (!isM3uSource(creds)) startAutoRefresh(creds);
        if (user) startResyncScheduler(user);
        await sleep(500);
        check("la session a changé avant l'ouverture de l'accueil");
        setLoggedIn(true);
        setLoading(false);
        setHasSaved(true);
      } catch (err) {
        if (err instanceof StaleFlow) return finishStale(gen, "⏹ Connexion abandonnée : ", err.reason);
        if (!isCurrent()) return finishStale(gen, "⏹ Connexion abandonnée : ", "la session a changé pendant la connexion");
        log.error("Login/Fetch failed:", err);
        let key = loginErrorKey(err);
        if (isCorruptionError(err) && (await checkLocalDatabase()) === "corrupt") key = "common:local_db_damaged_error";
        if (!isCurrent()) return finishStale(gen, "⏹ Connexion abandonnée : ", "la session a changé pendant le contrôle de la base");
        setSessionError(t(key));
        setLoading(false);
      }
    },
    [t, i18n, finishStale, captureFlow],
  );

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

  const resumeSession = useCallback(async () => {
    const { gen, user, isCurrent } = captureFlow();
    perfMark("resume-start");
    setSessionError(null);
    log.info("🔄 Resume session...");
    setLoadingSavedData(true);
    clearDashboardCache();
    clearDetailCache();
    const started = performance.now();
    try {
      const creds = savedCreds.current ?? (await getCredentialsAtStartup());
      if (!creds) {
        setSessionError(t("common:no_saved_data"));
        return;
      }
      // The cloud check and the sync run beside the catalogue read; the resume waits for them only at the end.
      const cloudChange: Promise<boolean> = user
        ? getMeta("lastProvider")
            .catch(() => null)
            .then((last) => cloudNamesOtherProvider(creds.host, last))
            .then(
              (changed) => {
                if (changed) log.warn("⚠️ Resume: provider changed on another device");
                return changed;
              },
              (err) => {
                log.warn("⚠️ Resume: cloud provider check failed, using local", err);
                return false;
              },
            )
        : Promise.resolve(false);
      await getDatabase();
      await loadAccountState(i18n);
      if (!isCurrent()) return;
      const cloudStarted = performance.now();
      const cloudSync: Promise<{ items: CloudWatchlistItem[]; ms: number }> = cloudChange.then(async (changed) => {
        if (changed || !user || !isCurrent()) return { items: [], ms: 0 };
        try {
          const { watchlistItems } = await syncOnResume();
          devLog("session", "☁️ Sync on resume completed");
          return { items: watchlistItems, ms: performance.now() - cloudStarted };
        } catch (err) {
          log.warn("Sync on resume failed:", err);
          return { items: [], ms: performance.now() - cloudStarted };
        }
      });
      const seq = await readChangesSeq();
      const indexes = await loadLightIndexes({ remember: false });
      const catalogueMs = performance.now() - started;
      if (!isCurrent()) return;
      setLightIndexes(indexes);
      setInstalledCatalogSeq(seq);
      setPartial((await getMeta("lastIngestionPartial").catch(() => null)) === "true");
      if (indexes.movies.size === 0 && indexes.series.size === 0 && indexes.live.size === 0) {
        log.warn("SQLite appears empty - may need fresh login");
      }
      const remoteChange = await cloudChange;
      const lastProvider = await getMeta("lastProvider").catch(() => null);
      if (!isCurrent()) return;
      const localChange = lastProvider !== null && !isSameProviderHost(lastProvider, creds.host);
      setSourceChanged(remoteChange || localChange);
      if (remoteChange) {
        log.info("🔄 Forcing re-login due to remote provider change");
        return;
      }
      setCredentials(creds);
      if (!isM3uSource(creds)) {
        new XtreamApiService(creds).authenticate().then(
          (answer) => isCurrent() && setAccountInfo((answer.user_info as Record<string, unknown>) ?? null),
          (err) => {
            const info = inactiveAccountInfo(err);
            if (info && isCurrent()) setAccountInfo(info);
            else log.warn("Could not refresh account info:", err);
          },
        );
      }
      const cloud = await cloudSync;
      if (!isCurrent()) return;
      perfMark("resume-cloud-ready");
      if (user) await applySyncedLanguage(i18n);
      const relinkStarted = performance.now();
      await relinkMyList(indexes, cloud.items, isCurrent, "resume", () => userRef.current);
      if (!isCurrent()) return;
      log.info(`✅ Resume terminé (${Math.round(performance.now() - started)}ms)`, {
        catalogueMs: Math.round(catalogueMs),
        cloudMs: Math.round(cloud.ms),
        relinkMs: Math.round(performance.now() - relinkStarted),
        movies: indexes.movies.size,
        series: indexes.series.size,
        live: indexes.live.size,
      });
      await deleteEndedProgrammes().catch(() => {});
      if (!isCurrent()) return;
      startAutoGuideSync();
      setLoggedIn(true);
      perfMark("resume-done");
      setHomeTab(getHomePage() as Tab);
      if (user) startResyncScheduler(user);
      if (!localChange && !isM3uSource(creds)) startAutoRefresh(creds);
    } catch (err) {
      if (!isCurrent()) return;
      log.error("Failed to load saved data:", err);
      const corrupt = isCorruptionError(err) && (await checkLocalDatabase()) === "corrupt";
      if (isCurrent()) setSessionError(t(corrupt ? "common:local_db_damaged_error" : "common:error_loading_saved"));
    } finally {
      if (gen === generation.current) setLoadingSavedData(false);
    }
  }, [t, i18n, captureFlow]);

  const refreshSources = useCallback(async () => {
    setSessionError(null);
    log.info("🔄 Refresh sources...");
    const creds = credentialsRef.current ?? (await getCredentialsAtStartup());
    if (!creds) {
      setSessionError(t("common:no_source_configured"));
      return;
    }
    setLoading(true);
    setProgress(0);
    resetCatalogGate();
    await stopAutoRefresh();
    await stopResyncScheduler();
    const { gen, user: signedIn, isCurrent } = captureFlow();
    const stale = (reason: string) => {
      if (!isCurrent()) throw new StaleFlow(reason);
    };
    try {
      const lastProvider = await getMeta("lastProvider").catch(() => null);
      if (lastProvider !== null && !isSameProviderHost(lastProvider, creds.host)) {
        log.warn("⚠️ Provider changed on refresh");
        stale("la session a changé avant l'effacement des données du fournisseur");
        await wipeProviderData(signedIn !== null);
        stale("la session a changé pendant l'effacement des données du fournisseur");
        await purgeCloudWithin(normalizeProviderHost(creds.host));
        await setMeta("lastProvider", normalizeProviderHost(creds.host));
        await setLastProviderHash(normalizeProviderHost(creds.host));
      }
      const result = await loadSourceCatalog(creds, (v) => isCurrent() && setProgress(v), isCurrent);
      stale("la session a changé pendant la lecture du catalogue");
      const prepared = await prepareCatalogInstall(result.indexes, {
        allowNetwork: true,
        isStillCurrent: isCurrent,
        currentUserId: () => userRef.current,
      });
      stale("la session a changé pendant la préparation");
      setAccountInfo(result.userInfo);
      installPreparedCatalog(prepared, setLightIndexes);
      setInstalledCatalogSeq(result.changesSeq);
      void getBackgroundRemapResult().then((ok) => {
        if (ok && isCurrent()) window.dispatchEvent(new CustomEvent("epgUpdated"));
      });
      setProgress(100);
      if (!result.partial) await clearRefreshRetryState();
      if (!isM3uSource(creds)) startAutoRefresh(creds);
      setPartial(result.partial);
      await setMeta("lastIngestionPartial", String(result.partial));
      await setMeta("lastFailedEndpoints", JSON.stringify(result.failedEndpoints));
      if (result.partial) ingestionLog.warn("⚠ Refresh partiel:", result.failedEndpoints);
      await sleep(500);
      if (isCurrent()) {
        setLoading(false);
        setProgress(0);
      }
    } catch (err) {
      if (err instanceof StaleFlow || !isCurrent()) {
        finishStale(
          gen,
          "⏹ Actualisation abandonnée : ",
          err instanceof StaleFlow ? err.reason : "la session a changé pendant la lecture du catalogue",
        );
        return;
      }
      log.error("Refresh failed:", err);
      const info = inactiveAccountInfo(err);
      if (info) setAccountInfo(info);
      setSessionError(t(refreshErrorKey(err)));
      setLoading(false);
      setProgress(0);
      if (!isM3uSource(creds)) startAutoRefresh(creds);
    } finally {
      if (signedIn && isCurrent()) startResyncScheduler(signedIn, true);
    }
  }, [t, captureFlow, finishStale]);

  const startFresh = useCallback(async () => {
    await clearAll();
    savedCreds.current = null;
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
    savedCreds.current = null;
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
      savedCreds.current = creds;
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
  const settingsContentCounts = useSettingsContentCounts(lightIndexes);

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
      settingsContentCounts,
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
      settingsContentCounts,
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
