// What a login or a resume loads of the open space before the catalogue
// (preferences, language, bookmarks, hidden categories, logo cache), and the
// wipe of the data tied to a provider when the user changes provider; after
// the catalogue, the re-link of My List to it.
import type { i18n as I18n } from "i18next";
import { resetDashboardCache } from "../metadata/dashboardCache";
import { getDatabase, getMeta } from "../database/SQLite";
import { initLogoCache } from "../logos/logoCache";
import { createLogger } from "../lib/logger";
import { resetLiveSelection } from "../live/liveSelection";
import { checkTmdbCacheLanguage } from "../metadata/metadataCaches";
import { initHiddenCategories, resetHiddenCategories } from "../stores/HiddenCategories";
import { initLiveTvBookmarks, resetLiveTvBookmarks } from "../stores/LiveTvBookmarks";
import { getPreference, getProviderHash, hashProviderAddress, initPreferences } from "../stores/Preferences";
import { devLog } from "../stores/devLog";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { clearProviderSyncBaselines, pushWatchlistUpdates, type CloudWatchlistItem } from "../sync/cloudSync";
import { recordWatchlistOrigins, relinkWatchlist } from "../watchlist/relink";

const providerLog = createLogger("Provider");
const log = createLogger("Session");

const metadataLanguage = (language: string) => (language === "fr" ? "fr-FR" : "en-US");

export async function loadAccountState(i18n: I18n): Promise<void> {
  await initPreferences();
  const language = getPreference("language");
  if ((language === "fr" || language === "en") && language !== i18n.language) await i18n.changeLanguage(language);
  await checkTmdbCacheLanguage(metadataLanguage(i18n.language));
  await initLiveTvBookmarks();
  await initHiddenCategories();
  await initLogoCache();
}

/** After a cloud sync: the language the sync brought, and the TMDB data of the old metadata language dropped. */
export async function applySyncedLanguage(i18n: I18n): Promise<void> {
  const language = getPreference("language");
  if ((language !== "fr" && language !== "en") || language === i18n.language) return;
  const before = metadataLanguage(i18n.language);
  await i18n.changeLanguage(language);
  if (metadataLanguage(language) === before) return;
  resetDashboardCache();
  await checkTmdbCacheLanguage(metadataLanguage(language));
  window.dispatchEvent(new CustomEvent("tmdb-language-changed"));
}

/** The tables whose rows belong to one provider's stream ids; My List and the preferences stay. */
const PROVIDER_TABLES: ReadonlyArray<{ sql: string; mayFail?: boolean }> = [
  { sql: "DELETE FROM playback_progress" },
  { sql: "DELETE FROM live_tv_favorites" },
  { sql: "DELETE FROM live_tv_pinned_categories" },
  { sql: "DELETE FROM content_preferences WHERE content_type = 'player'" },
  { sql: "DELETE FROM hidden_categories", mayFail: true },
  { sql: "DELETE FROM xtream_series_cache" },
];

export const PREVIOUS_PROVIDER = "fournisseur-precedent";

export async function wipeProviderData(signedIn: boolean): Promise<void> {
  const db = await getDatabase();
  for (const { sql, mayFail } of PROVIDER_TABLES) {
    try {
      await db.execute(sql);
    } catch (err) {
      if (!mayFail) throw err;
    }
  }
  try {
    const last = await getMeta("lastProvider");
    await recordWatchlistOrigins(last ? await hashProviderAddress(last) : PREVIOUS_PROVIDER, { onlyMissing: true });
  } catch (err) {
    providerLog.warn("Origine de Ma liste non notée :", err);
  }
  resetLiveTvBookmarks();
  resetHiddenCategories();
  // The chosen live category is one of the old provider's.
  resetLiveSelection();
  if (signedIn) clearProviderSyncBaselines();
  devLog("session", "🧹 Wiped provider-specific local data (playback, favorites, pins, player prefs, hidden categories, series episodes)");
}

/** The log lines of a My List re-link, by the flow that runs it. */
const RELINK_TEXTS = {
  login: {
    done: "🔗 Watchlist re-linked",
    pushFailed: "pushWatchlistUpdates failed:",
    failed: "Watchlist relink failed (non-fatal):",
  },
  resume: {
    done: "🔗 Resume: watchlist re-linked",
    pushFailed: "Resume pushWatchlistUpdates failed:",
    failed: "Resume watchlist relink failed (non-fatal):",
  },
} as const;

/** My List re-linked to a freshly loaded catalogue, and the moved rows sent to the cloud for the user signed in by then; never fails the flow. */
export async function relinkMyList(
  indexes: LightIndexes,
  cloudItems: readonly CloudWatchlistItem[],
  isCurrent: () => boolean,
  flow: keyof typeof RELINK_TEXTS,
  pushUser: () => string | null,
): Promise<void> {
  const texts = RELINK_TEXTS[flow];
  const providerHash = getProviderHash();
  if (!providerHash) return;
  try {
    const result = await relinkWatchlist({ indexes, providerHash, cloudItems, isStillCurrent: isCurrent });
    devLog("session", texts.done, { relinked: result.relinkedItems.length, orphaned: result.orphanedCount });
    const user = pushUser();
    if (result.relinkedItems.length > 0 && user) {
      await pushWatchlistUpdates(result.relinkedItems, user).catch((err) => log.warn(texts.pushFailed, err));
    }
  } catch (err) {
    log.warn(texts.failed, err);
  }
}
