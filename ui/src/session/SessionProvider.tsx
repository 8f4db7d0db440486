// The IPTV session of the open space: which source is in use, whether its
// catalogue is loaded, the in-memory indexes, and the five flows that change
// them (login, resume, refresh, provider change, logout). Every long flow
// captures the session generation and the account database at its start and
// goes on only while both are unchanged: a second login, a logout or another
// space makes the first flow stop at its next checkpoint without touching the
// session, the vault or the tables.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSupabaseAuth } from "../accounts/SupabaseAuthProvider";
import { inactiveAccountInfo, isCorruptionError } from "../backend/errors";
import { cancelCatalogIngestions, getBackgroundRemapResult, loadSourceCatalog, readChangesSeq } from "../catalogue/CatalogIngestion";
import { installPreparedCatalog, loadLightIndexes, prepareCatalogInstall } from "../catalogue/Catalog";
import { clearDashboardCache } from "../catalogue/dashboardCache";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { checkLocalDatabase } from "../database/LocalDatabase";
import { clearCatalogData, getDatabase, getDatabaseFileName, getMeta, setMeta } from "../database/SQLite";
import { deleteEndedProgrammes, startAutoGuideSync, stopGuideSync } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { perfMark } from "../lib/perf";
import { clearDetailCache } from "../metadata/DetailFetcher";
import { countTitleLinked } from "../metadata/titleLinks";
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
import { estimateUniqueTitles, getHomePage, setLastProviderHash } from "../stores/Preferences";
import { startResyncScheduler, stopResyncScheduler } from "../sync/cloudSync";
import { clearAll, getCredentialsAtStartup, hasData, saveCredentials, type ProviderCredentials } from "../vault/StorageService";
import { loadAccountState, wipeProviderData } from "./accountState";
import { checkProviderChange } from "./providerChange";
import { loginErrorKey, refreshErrorKey } from "./sessionErrors";

const log = createLogger("Session");
const ingestionLog = createLogger("Ingestion");

export interface PendingProviderChange {
  from: string;
  to: string;
  creds: ProviderCredentials;
}

export interface SettingsContentCounts {
  live: number;
  movies: number;
  series: number;
  tmdbMovies: number;
  tmdbSeries: number;
  uniqueMovies: number;
  uniqueSeries: number;
  tmdbMovieRate: number;
  tmdbSeriesRate: number;
  tmdbMovieTitleRate: number;
  tmdbSeriesTitleRate: number;
}

export interface SessionValue {
  isLoggedIn: boolean;
  isLoading: boolean;
  isLoadingSavedData: boolean;
  progress: number;
  hasSavedSession: boolean;
  isCheckingSavedSession: boolean;
  credentials: ProviderCredentials | null;
  accountInfo: Record<string, unknown> | null;
  lightIndexes: LightIndexes | null;
  settingsContentCounts: SettingsContentCounts | undefined;
  iptvStatus: "ok" | "warning" | "error";
  homeTab: Tab | null;
  activeProfileId: string | null;
  sourceChanged: boolean;
  pendingProviderChange: PendingProviderChange | null;
  sessionError: string | null;
  login(creds: ProviderCredentials): Promise<void>;
  resumeSession(): Promise<void>;
  refreshSources(): Promise<void>;
  logout(): Promise<void>;
  startFresh(): Promise<void>;
  fullReset(): void;
  updateCredentials(creds: ProviderCredentials): Promise<void>;
  setActiveTabAfterAuth(tab: Tab): void;
  selectProfile(id: string): Promise<void>;
  confirmProviderChange(accept: boolean): void;
  clearSessionError(): void;
  /** Stops a running login from its progress screen: the ingestion is cancelled and the form comes back. */
  cancelLogin(): Promise<void>;
}

const Context = createContext<SessionValue | null>(null);

export function useSession(): SessionValue {
  const value = useContext(Context);
  if (!value) throw new Error("useSession must be used within a SessionProvider");
  return value;
}

const rate = (part: number, total: number) => (total === 0 ? 0 : Math.round((100 * part) / total));

export function contentCounts(ix: LightIndexes, titleLinked: { movies: number; series: number }): SettingsContentCounts {
  let tmdbMovies = 0;
  let tmdbSeries = 0;
  for (const m of ix.movies.values()) if (m.tmdbId !== 0) tmdbMovies++;
  for (const s of ix.series.values()) if (s.tmdbId !== 0) tmdbSeries++;
  return {
    live: ix.live.size,
    movies: ix.movies.size,
    series: ix.series.size,
    tmdbMovies,
    tmdbSeries,
    uniqueMovies: estimateUniqueTitles(ix.moviesByTmdb.size, tmdbMovies, ix.movies.size),
    uniqueSeries: estimateUniqueTitles(ix.seriesByTmdb.size, tmdbSeries, ix.series.size),
    tmdbMovieRate: rate(tmdbMovies, ix.movies.size),
    tmdbSeriesRate: rate(tmdbSeries, ix.series.size),
    tmdbMovieTitleRate: rate(Math.min(titleLinked.movies, tmdbMovies), ix.movies.size),
    tmdbSeriesTitleRate: rate(Math.min(titleLinked.series, tmdbSeries), ix.series.size),
  };
}

export function catalogueStatus(ix: LightIndexes | null, partial: boolean): "ok" | "warning" | "error" {
  if (!ix) return "ok";
  if (ix.movies.size === 0 && ix.series.size === 0 && ix.live.size === 0) return "error";
  return partial ? "warning" : "ok";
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
  const [titleLinked, setTitleLinked] = useState({ movies: 0, series: 0 });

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

  /** A flow's currency test: same generation, same account database. */
  const captureFlow = useCallback(() => {
    const gen = generation.current;
    const dbName = getDatabaseFileName();
    return { gen, isCurrent: () => generation.current === gen && getDatabaseFileName() === dbName };
  }, []);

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

  const finishStale = useCallback((gen: number, prefix: string, reason: string) => {
    devLog("session", prefix + reason);
    if (gen === generation.current) {
      setLoading(false);
      setProgress(0);
    }
  }, []);

  const runLogin = useCallback(
    async (creds: ProviderCredentials) => {
      const gen = ++generation.current;
      stopGuideSync();
      const previous = runningLogin.current;
      const dbName = getDatabaseFileName();
      const isCurrent = () => generation.current === gen && getDatabaseFileName() === dbName;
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
        const change = await checkProviderChange(creds, userRef.current !== null);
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
            await wipeProviderData(userRef.current !== null);
          } catch (err) {
            if (!isCurrent()) throw new StaleFlow("la session a changé pendant l'effacement des données du fournisseur");
            throw err;
          }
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
        setHomeTab(getHomePage() as Tab);
        devLog("session", "✅ Login réussi");
        await deleteEndedProgrammes().catch(() => {});
        startAutoGuideSync();
        if (!isM3uSource(creds)) startAutoRefresh(creds);
        if (userRef.current) startResyncScheduler(userRef.current);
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
    [t, i18n, finishStale],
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
    const { gen, isCurrent } = captureFlow();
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
      await getDatabase();
      await loadAccountState(i18n);
      if (!isCurrent()) return;
      const seq = await readChangesSeq();
      const indexes = await loadLightIndexes();
      if (!isCurrent()) return;
      setLightIndexes(indexes);
      setInstalledCatalogSeq(seq);
      setPartial((await getMeta("lastIngestionPartial").catch(() => null)) === "true");
      if (indexes.movies.size === 0 && indexes.series.size === 0 && indexes.live.size === 0) {
        log.warn("SQLite appears empty - may need fresh login");
      }
      const lastProvider = await getMeta("lastProvider").catch(() => null);
      if (!isCurrent()) return;
      const localChange = lastProvider !== null && !isSameProviderHost(lastProvider, creds.host);
      setSourceChanged(localChange);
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
      perfMark("resume-cloud-ready");
      log.info(`✅ Resume terminé (${Math.round(performance.now() - started)}ms)`, {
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
      if (userRef.current) startResyncScheduler(userRef.current);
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
    const { gen, isCurrent } = captureFlow();
    const signedIn = userRef.current;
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
        await setMeta("lastProvider", normalizeProviderHost(creds.host));
        await setLastProviderHash(normalizeProviderHost(creds.host));
      }
      const result = await loadSourceCatalog(creds, (v) => isCurrent() && setProgress(v), isCurrent);
      stale("la session a changé pendant la lecture du catalogue");
      const prepared = await prepareCatalogInstall(result.indexes, { allowNetwork: true, isStillCurrent: isCurrent });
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
      loadLightIndexes()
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
  useEffect(() => {
    if (!lightIndexes) return;
    let cancelled = false;
    countTitleLinked()
      .then((c) => !cancelled && setTitleLinked(c))
      .catch(() => {});
    return () => {
      cancelled = true;
    };
  }, [lightIndexes]);

  const settingsContentCounts = useMemo(
    () => (lightIndexes ? contentCounts(lightIndexes, titleLinked) : undefined),
    [lightIndexes, titleLinked],
  );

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
