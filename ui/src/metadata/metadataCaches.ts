// The metadata caches that a login clears or checks. Inert for now: the TMDB
// details cache (dropped when the metadata language changed) and the detail
// pages' in-memory cache fill these bodies later.

export async function checkTmdbCacheLanguage(language: string): Promise<void> {
  void language;
}

export function clearDetailCache(): void {}
