// The TMDB details cache as a login checks it. Inert for now: dropping the
// cached details when the metadata language changed fills this body later.

export async function checkTmdbCacheLanguage(language: string): Promise<void> {
  void language;
}
