// The back end's catalogue readers and the guide remap (src/catalog,
// src/guide): the light catalogue in columns, and the channel-to-guide
// matching run again after an ingestion.
import { invoke } from "../bridge";

/** Columns of equal length, one array per field. */
export interface LightCatalogColumns {
  id: number[];
  name: Array<string | null>;
  iconPrefixId: number[];
  iconSuffix: Array<string | null>;
}

export interface LightMovieColumns extends LightCatalogColumns {
  tmdbId: number[];
  categoryId: Array<string | null>;
  added: number[];
  containerExtension: Array<string | null>;
}

export interface LightSeriesColumns extends LightCatalogColumns {
  tmdbId: number[];
  categoryId: Array<string | null>;
  added: number[];
}

export interface LightLiveColumns extends LightCatalogColumns {
  categoryId: Array<string | null>;
  epgChannelId: Array<string | null>;
  matchedEpgId: Array<string | null>;
  matchMethod: Array<string | null>;
}

export interface LightCatalog {
  iconPrefixes: string[];
  movies: LightMovieColumns;
  series: LightSeriesColumns;
  live: LightLiveColumns;
  /** [id, name, type] */
  categories: Array<[string, string, string]>;
}

export function loadLightCatalog(dbName: string): Promise<LightCatalog> {
  return invoke<LightCatalog>("load_light_catalog", { dbName });
}

export async function remapEpg(dbName: string): Promise<unknown> {
  return invoke("remap_epg", { dbName });
}
