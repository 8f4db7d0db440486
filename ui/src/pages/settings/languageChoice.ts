// The language choice of the settings page, in its order: the dashboard's
// rows are marked for rebuilding, the interface switches, the metadata cache
// learns its language (emptied when it changed), the preference is stored
// (and synchronised), then the pages hear "tmdb-language-changed".
import { resetDashboardCache } from "../../metadata/dashboardCache";
import { i18n, tmdbLanguage } from "../../i18n";
import { checkTmdbCacheLanguage } from "../../metadata/metadataCaches";
import { setLanguagePreference } from "../../stores/Preferences";

export const TMDB_LANGUAGE_EVENT = "tmdb-language-changed";

export async function chooseInterfaceLanguage(language: "fr" | "en"): Promise<void> {
  resetDashboardCache();
  await i18n.changeLanguage(language);
  await checkTmdbCacheLanguage(tmdbLanguage());
  await setLanguagePreference(language);
  window.dispatchEvent(new Event(TMDB_LANGUAGE_EVENT));
}
