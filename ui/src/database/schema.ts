// The page's tables in the account database. The text runs at every open:
// each statement creates only what is missing, so an older file gains its
// new tables and a current one is left as it is. The upgrade statements
// after it add columns that older files lack; their failure (the column is
// already there) is expected and ignored.

const MS_NOW = "(strftime('%s','now') * 1000)";

export const SCHEMA_SQL = `
CREATE TABLE IF NOT EXISTS movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, category_id TEXT, added INTEGER, rating REAL, data TEXT, container_extension TEXT, sort_order INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_movies_tmdb ON movies(tmdb_id);
CREATE INDEX IF NOT EXISTS idx_movies_category ON movies(category_id);
CREATE INDEX IF NOT EXISTS idx_movies_added ON movies(added);
CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, category_id TEXT, added INTEGER, rating REAL, data TEXT, sort_order INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_series_tmdb ON series(tmdb_id);
CREATE INDEX IF NOT EXISTS idx_series_category ON series(category_id);
CREATE TABLE IF NOT EXISTS m3u_tmdb_links (kind TEXT NOT NULL, id INTEGER NOT NULL, name TEXT NOT NULL, tmdb_id INTEGER NOT NULL, checked_at INTEGER NOT NULL, PRIMARY KEY (kind, id));
CREATE TABLE IF NOT EXISTS live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, icon TEXT, category_id TEXT, epg_channel_id TEXT, matched_epg_id TEXT, match_method TEXT, geo_hint TEXT, data TEXT, sort_order INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_live_category ON live(category_id);
CREATE TABLE IF NOT EXISTS categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, sort_order INTEGER DEFAULT 0, PRIMARY KEY (type, id));
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS lightmaps_cache (id INTEGER PRIMARY KEY, data_hash TEXT NOT NULL, created_at INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tmdb_details_cache (tmdb_id INTEGER NOT NULL, type TEXT NOT NULL CHECK(type IN ('movie', 'series', 'season')), season_number INTEGER NOT NULL DEFAULT 0, display_name TEXT, display_date TEXT, poster_path TEXT, backdrop_path TEXT, overview TEXT, vote_average REAL, number_of_seasons INTEGER, full_data TEXT NOT NULL, cached_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL, is_referenced INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tmdb_id, type, season_number));
CREATE INDEX IF NOT EXISTS idx_tmdb_cache_display ON tmdb_details_cache(tmdb_id, type, display_name, poster_path);
CREATE INDEX IF NOT EXISTS idx_tmdb_cache_cleanup ON tmdb_details_cache(cached_at, is_referenced);
CREATE TABLE IF NOT EXISTS title_tmdb_posters (kind TEXT NOT NULL, tmdb_id INTEGER NOT NULL, poster_path TEXT NOT NULL, PRIMARY KEY (kind, tmdb_id));
CREATE TABLE IF NOT EXISTS cache_lists (cache_key TEXT PRIMARY KEY, data TEXT NOT NULL, cached_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS xtream_series_cache (series_id INTEGER PRIMARY KEY, data TEXT NOT NULL, cached_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS playback_progress (id INTEGER PRIMARY KEY AUTOINCREMENT, content_type TEXT NOT NULL CHECK(content_type IN ('movie', 'episode')), stream_id INTEGER NOT NULL, tmdb_id INTEGER DEFAULT 0, title TEXT NOT NULL, poster_url TEXT, series_id INTEGER, season_number INTEGER, episode_number INTEGER, next_episode_id TEXT, next_season INTEGER, next_episode_number INTEGER, time_seconds REAL NOT NULL, duration_seconds REAL NOT NULL, updated_at INTEGER NOT NULL, container_extension TEXT, UNIQUE(stream_id));
CREATE INDEX IF NOT EXISTS idx_playback_tmdb ON playback_progress(tmdb_id, content_type);
CREATE INDEX IF NOT EXISTS idx_playback_updated ON playback_progress(updated_at DESC);
CREATE TABLE IF NOT EXISTS watchlist (stream_id INTEGER NOT NULL, tmdb_id INTEGER DEFAULT 0, type TEXT NOT NULL CHECK(type IN ('movie', 'series')), added_at INTEGER NOT NULL, updated_at INTEGER NOT NULL DEFAULT ${MS_NOW}, PRIMARY KEY (stream_id, type));
CREATE INDEX IF NOT EXISTS idx_watchlist_added ON watchlist(added_at DESC);
CREATE TABLE IF NOT EXISTS user_preferences (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT ${MS_NOW});
CREATE TABLE IF NOT EXISTS content_preferences (content_type TEXT NOT NULL, identifier TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT ${MS_NOW}, PRIMARY KEY (content_type, identifier, key));
CREATE TABLE IF NOT EXISTS live_tv_favorites (stream_id INTEGER PRIMARY KEY, added_at INTEGER NOT NULL DEFAULT ${MS_NOW});
CREATE TABLE IF NOT EXISTS live_tv_pinned_categories (category_id TEXT PRIMARY KEY, added_at INTEGER NOT NULL DEFAULT ${MS_NOW});
CREATE TABLE IF NOT EXISTS hidden_categories (category_id TEXT NOT NULL, type TEXT NOT NULL, PRIMARY KEY (category_id, type));
CREATE TABLE IF NOT EXISTS iptv_sources (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('xtream', 'm3u')), host_label TEXT NOT NULL DEFAULT '', provider_hash TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0, show_in_catalog INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS picon_cache (channel_key TEXT PRIMARY KEY, url TEXT, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS epg_programs (channel_id TEXT NOT NULL, title TEXT NOT NULL, start_ts INTEGER NOT NULL, stop_ts INTEGER NOT NULL, description TEXT, PRIMARY KEY (channel_id, start_ts));
CREATE INDEX IF NOT EXISTS idx_epg_start ON epg_programs(start_ts);
CREATE INDEX IF NOT EXISTS idx_epg_channel_stop ON epg_programs(channel_id, stop_ts);
CREATE TABLE IF NOT EXISTS epg_channels (id TEXT PRIMARY KEY NOT NULL, display_name TEXT NOT NULL DEFAULT '');
`;

// The full-text table of the catalogue's names. Its prefix indexes of one to
// three characters answer the short word prefixes a search is made of ("fi*",
// "1*") from one list each, where FTS5 would otherwise merge the lists of
// every word beginning with them, once per query and per type.
export const SEARCH_TABLE_DEFINITION = "fts5(name, normalized_name, content_type, content_id UNINDEXED, prefix='1 2 3')";
const SEARCH_TABLE_SQL = `CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING ${SEARCH_TABLE_DEFINITION}`;

/** Run one by one after the schema text; each may fail on a current file. */
export const UPGRADE_STATEMENTS: readonly string[] = [
  "ALTER TABLE movies ADD COLUMN sort_order INTEGER DEFAULT 0",
  "ALTER TABLE series ADD COLUMN sort_order INTEGER DEFAULT 0",
  "ALTER TABLE live ADD COLUMN sort_order INTEGER DEFAULT 0",
  "ALTER TABLE categories ADD COLUMN sort_order INTEGER DEFAULT 0",
  "ALTER TABLE live ADD COLUMN epg_channel_id TEXT",
  "ALTER TABLE live ADD COLUMN match_method TEXT",
  "ALTER TABLE live ADD COLUMN matched_epg_id TEXT",
  "ALTER TABLE live ADD COLUMN geo_hint TEXT",
  SEARCH_TABLE_SQL,
];

/** The start-up clean-up, run once between two resets or closes. */
export const CLEANUP_SQL = `DELETE FROM playback_progress WHERE duration_seconds = 0;
DELETE FROM tmdb_details_cache WHERE cached_at < unixepoch() - 604800 AND tmdb_id NOT IN (SELECT tmdb_id FROM watchlist WHERE tmdb_id IS NOT NULL) AND tmdb_id NOT IN (SELECT tmdb_id FROM playback_progress WHERE tmdb_id IS NOT NULL);`;

/**
 * A full-text table made before its prefix indexes is copied into one that
 * has them, rows and rowids as they are, in one transaction: a failure rolls
 * back to the old table, whole, and the next open tries again.
 */
export const SEARCH_TABLE_UPGRADE_SQL = `BEGIN IMMEDIATE;
ALTER TABLE search_index RENAME TO search_index_before_prefixes;
CREATE VIRTUAL TABLE search_index USING ${SEARCH_TABLE_DEFINITION};
INSERT INTO search_index (rowid, name, normalized_name, content_type, content_id) SELECT rowid, name, normalized_name, content_type, content_id FROM search_index_before_prefixes;
DROP TABLE search_index_before_prefixes;
COMMIT;`;

interface SchemaConnection {
  select<T>(query: string, values?: unknown[]): Promise<T[]>;
  execute(query: string, values?: unknown[]): Promise<unknown>;
}

/** Gives an older file's full-text table its prefix indexes; true when it copied one. */
export async function upgradeSearchTable(db: SchemaConnection): Promise<boolean> {
  const rows = await db.select<{ sql: string | null }>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'search_index'");
  const sql = rows[0]?.sql;
  if (!sql || /prefix\s*=/i.test(sql)) return false;
  await db.execute(SEARCH_TABLE_UPGRADE_SQL);
  return true;
}
