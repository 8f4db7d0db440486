// The metadata cache as a login checks it, and the window event that tells
// the views the metadata language changed: `checkTmdbCacheLanguage` (drops
// the cached details and lists of another language; gives whether it
// purged), `TMDB_LANGUAGE_CHANGED`, `announceTmdbLanguageChanged` and
// `onTmdbLanguageChanged` (returns the remover). `tmdbLanguage` is the
// metadata language of the interface language.
export { checkTmdbCacheLanguage } from "./TmdbCacheSqlite";
export { tmdbLanguage } from "../i18n";

export const TMDB_LANGUAGE_CHANGED = "tmdb-language-changed";

export function announceTmdbLanguageChanged(): void {
  window.dispatchEvent(new Event(TMDB_LANGUAGE_CHANGED));
}

export function onTmdbLanguageChanged(listener: () => void): () => void {
  window.addEventListener(TMDB_LANGUAGE_CHANGED, listener);
  return () => window.removeEventListener(TMDB_LANGUAGE_CHANGED, listener);
}
