// The light catalogue's entries as the page reads them: an entry's icon is a
// shared prefix (by index) and its own suffix, and a category is keyed by its
// kind and id. The light catalogue's loader and the indexes built from it
// join this folder with the catalogue work.

export interface CatalogIconEntry {
  iconPrefixId: number;
  iconSuffix: string;
}

const TMDB_IMAGE = /^https?:\/\/image\.tmdb\.org\//i;

export function catalogIconUrl(entry: CatalogIconEntry, iconPrefixes: readonly string[]): string {
  if (entry.iconPrefixId < 0 || !entry.iconSuffix) return "";
  const url = (iconPrefixes[entry.iconPrefixId] ?? "") + entry.iconSuffix;
  return TMDB_IMAGE.test(url) ? url.replace(/\/t\/p\/[^/]+\//, "/t/p/w342/") : url;
}

export function categoryKey(type: string, id: string | number): string {
  return `${type}:${id}`;
}
