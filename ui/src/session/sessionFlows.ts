// The long flows of the IPTV session: login, resume and the refresh of the
// sources. Each runs over the session's state setters and refs
// (SessionProvider.tsx holds them), captures the session generation and the
// account database at its start, and goes on only while both are unchanged.
import type { Dispatch, MutableRefObject, SetStateAction } from "react";
import type { TFunction, i18n as I18n } from "i18next";
import { inactiveAccountInfo, isCorruptionError } from "../backend/errors";
import { cancelCatalogIngestions, getBackgroundRemapResult, loadSourceCatalog, readChangesSeq } from "../refresh/CatalogIngestion";
import { installPreparedCatalog, loadLightIndexes, prepareCatalogInstall, startLightCatalogRead } from "../refresh/Catalog";
import { clearDashboardCache } from "../metadata/dashboardCache";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { checkLocalDatabase } from "../stores/databaseDamage";
import { clearCatalogData, getDatabase, getMeta, setMeta } from "../database/SQLite";
import { deleteEndedProgrammes, startAutoGuideSync, stopGuideSync } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { perfMark } from "../lib/perf";
import { clearDetailCache } from "../metadata/DetailFetcher";
import { rebuildSearchIndexLater, whenSearchIndexBuilt } from "../search/searchIndexBuild";
import type { Tab } from "../navigation/NavigationProvider";
import {
  clearRefreshRetryState,
  resetCatalogGate,
  setInstalledCatalogSeq,
  startAutoRefresh,
  stopAutoRefresh,
} from "../refresh/autoRefresh";
import { isSameProviderHost, normalizeProviderHost } from "../sources/providerAddress";
import { isM3uSource } from "../sources/sourceForm";
import { devLog } from "../stores/devLog";
import { getEpgEnabled, getHomePage, setLastProviderHash } from "../stores/Preferences";
import {
  setSyncUser,
  startResyncScheduler,
  stopResyncScheduler,
  syncOnLogin,
  syncOnResume,
  type CloudWatchlistItem,
} from "../sync/cloudSync";
import { getCredentialsAtStartup, saveCredentials, type ProviderCredentials } from "../vault/StorageService";
import { applySyncedLanguage, loadAccountState, relinkMyList, wipeProviderData } from "./accountState";
import { loginErrorKey, refreshErrorKey } from "./sessionErrors";
import type { PendingProviderChange } from "./sessionValue";
import { checkProviderChange, cloudNamesOtherProvider, purgeCloudWithin } from "./providerChange";

const log = createLogger("Session");
const ingestionLog = createLogger("Ingestion");

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Thrown inside a flow at a checkpoint it failed; caught by the flow itself. */
class StaleFlow extends Error {
  constructor(readonly reason: string) {
    super(reason);
  }
}

type Setter<T> = Dispatch<SetStateAction<T>>;

/** What a flow reads and changes of the session: its refs, its currency test and its state setters. */
export interface SessionFlowContext {
  t: TFunction;
  i18n: I18n;
  generation: MutableRefObject<number>;
  runningLogin: MutableRefObject<Promise<void> | null>;
  savedCredsRef: MutableRefObject<ProviderCredentials | null>;
  confirmedChange: MutableRefObject<boolean>;
  credentialsRef: MutableRefObject<ProviderCredentials | null>;
  userRef: MutableRefObject<string | null>;
  captureFlow(): { gen: number; user: string | null; isCurrent: () => boolean };
  finishStale(gen: number, prefix: string, reason: string): void;
  setLoggedIn: Setter<boolean>;
  setLoading: Setter<boolean>;
  setLoadingSavedData: Setter<boolean>;
  setProgress: Setter<number>;
  setHasSaved: Setter<boolean>;
  setCredentials: Setter<ProviderCredentials | null>;
  setAccountInfo: Setter<Record<string, unknown> | null>;
  setLightIndexes: Setter<LightIndexes | null>;
  setPartial: Setter<boolean>;
  setHomeTab: Setter<Tab | null>;
  setSourceChanged: Setter<boolean>;
  setPending: Setter<PendingProviderChange | null>;
  setSessionError: Setter<string | null>;
}

/** A login with new credentials: the provider check, the catalogue load, the sync and the re-link. */
export async function loginFlow(s: SessionFlowContext, creds: ProviderCredentials): Promise<void> {
  const {
    t,
    i18n,
    generation,
    runningLogin,
    savedCredsRef,
    confirmedChange,
    userRef,
    captureFlow,
    finishStale,
    setLoggedIn,
    setLoading,
    setProgress,
    setHasSaved,
    setCredentials,
    setAccountInfo,
    setLightIndexes,
    setPartial,
    setHomeTab,
    setPending,
    setSessionError,
  } = s;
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
  // A rebuild of the search index left by an earlier login ends before this one writes the catalogue.
  await whenSearchIndexBuilt();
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
    // The search index is rebuilt once the main interface shows (below): the interface does not wait for it.
    const result = await loadSourceCatalog(creds, (v) => isCurrent() && setProgress(v), isCurrent, { searchIndex: "later" });
    check("la session a changé pendant la lecture du catalogue");
    setAccountInfo(result.userInfo);
    setCredentials(creds);
    setLightIndexes(result.indexes);
    setInstalledCatalogSeq(result.changesSeq);
    // Announced only with the guide on: the announcement reads the whole catalogue again for the guide's ids.
    void getBackgroundRemapResult().then((ok) => {
      if (ok && getEpgEnabled() && isCurrent()) window.dispatchEvent(new CustomEvent("epgUpdated"));
    });
    setProgress(100);
    setPartial(result.partial);
    await setMeta("lastIngestionPartial", String(result.partial));
    await setMeta("lastFailedEndpoints", JSON.stringify(result.failedEndpoints));
    if (result.partial) ingestionLog.warn("⚠ Ingestion partielle:", result.failedEndpoints);
    check("la session a changé après la lecture du catalogue");
    check("la session a changé avant l'enregistrement des identifiants");
    await saveCredentials(creds);
    savedCredsRef.current = creds;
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
    void rebuildSearchIndexLater(isCurrent);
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
}

/** The resume of a saved session: the stored catalogue, the cloud check and sync beside it. */
export async function resumeFlow(s: SessionFlowContext): Promise<void> {
  const {
    t,
    i18n,
    generation,
    savedCredsRef,
    userRef,
    captureFlow,
    setLoggedIn,
    setLoadingSavedData,
    setCredentials,
    setAccountInfo,
    setLightIndexes,
    setPartial,
    setHomeTab,
    setSourceChanged,
    setSessionError,
  } = s;
  const { gen, user, isCurrent } = captureFlow();
  perfMark("resume-start");
  setSessionError(null);
  log.info("🔄 Resume session...");
  setLoadingSavedData(true);
  clearDashboardCache();
  clearDetailCache();
  const started = performance.now();
  try {
    const creds = savedCredsRef.current ?? (await getCredentialsAtStartup());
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
    // The catalogue's reply is on its way while the account state loads; the indexes are built after it,
    // in its language. The changes sequence is read first, as before any catalogue read.
    const seq = await readChangesSeq();
    const read = startLightCatalogRead();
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
    const indexes = await loadLightIndexes({ remember: false, read });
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
}

/** A refresh of the sources by hand: the catalogue loaded again and installed. */
export async function refreshFlow(s: SessionFlowContext): Promise<void> {
  const {
    t,
    credentialsRef,
    userRef,
    captureFlow,
    finishStale,
    setLoading,
    setProgress,
    setAccountInfo,
    setLightIndexes,
    setPartial,
    setSessionError,
  } = s;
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
    await whenSearchIndexBuilt();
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
    // Announced only with the guide on: the announcement reads the whole catalogue again for the guide's ids.
    void getBackgroundRemapResult().then((ok) => {
      if (ok && getEpgEnabled() && isCurrent()) window.dispatchEvent(new CustomEvent("epgUpdated"));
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
}
