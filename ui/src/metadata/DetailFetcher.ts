// The provider's full film and series records, read from the account
// database on first use and kept in a small cache (the 50 most recently read):
// a details page and the content opener ask for the same few records again
// and again, the catalogue holds hundreds of thousands.
import { getDatabase, type Row } from "../database/SQLite";
import { createLogger } from "../lib/logger";

const log = createLogger("DetailFetcher");
const CACHE_SIZE = 50;

export interface MovieRecord {
  num: 0;
  name: string;
  stream_type: "movie";
  stream_id: number;
  stream_icon: string;
  added: string;
  category_id: string;
  rating?: string;
  tmdb: number;
  container_extension?: string;
}

export interface SeriesDetailRecord {
  num: 0;
  name: string;
  series_id: number;
  cover: string;
  plot: string;
  cast: string;
  director: string;
  genre: string;
  releaseDate: string;
  last_modified: string;
  rating: string;
  category_id: string;
  tmdb: number;
  [key: string]: unknown;
}

const text = (v: unknown) => (v === null || v === undefined ? "" : String(v));
const tmdbOf = (v: unknown) => (typeof v === "number" && v > 0 ? v : 0);

function movieRecord(row: Row): MovieRecord {
  const record: MovieRecord = {
    num: 0,
    name: text(row.name),
    stream_type: "movie",
    stream_id: Number(row.id),
    stream_icon: text(row.icon),
    added: text(row.added),
    category_id: text(row.category_id),
    tmdb: tmdbOf(row.tmdb_id),
  };
  if (row.rating !== null && row.rating !== undefined) record.rating = String(row.rating);
  if (row.container_extension) record.container_extension = String(row.container_extension);
  return record;
}

function seriesRecord(row: Row): SeriesDetailRecord {
  return {
    num: 0,
    name: text(row.name),
    series_id: Number(row.id),
    cover: text(row.icon),
    plot: "",
    cast: "",
    director: "",
    genre: "",
    releaseDate: "",
    last_modified: text(row.added),
    rating: text(row.rating),
    category_id: text(row.category_id),
    tmdb: tmdbOf(row.tmdb_id),
  };
}

// A Map keeps insertion order: re-inserting on a hit makes the first key the least recently used.
const cache = new Map<string, MovieRecord | SeriesDetailRecord>();

const READS = {
  movie: { table: "movies", label: "Movie", build: movieRecord },
  series: { table: "series", label: "Series", build: seriesRecord },
} as const;

async function fetchRecord<K extends keyof typeof READS>(kind: K, id: number | string) {
  const key = `${kind}:${id}`;
  const hit = cache.get(key);
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  const read = READS[kind];
  try {
    const db = await getDatabase();
    const [row] = await db.select(`SELECT * FROM ${read.table} WHERE id = ?`, [id]);
    if (!row) {
      log.warn(`${read.label} ${id} not found in SQLite`);
      return null;
    }
    const record = read.build(row);
    if (cache.size >= CACHE_SIZE) cache.delete(cache.keys().next().value!);
    cache.set(key, record);
    return record;
  } catch (err) {
    log.warn(`Error fetching ${kind} ${id}:`, err);
    return null;
  }
}

export async function getMovieDetail(id: number | string): Promise<MovieRecord | null> {
  return (await fetchRecord("movie", id)) as MovieRecord | null;
}

export async function getSeriesDetail(id: number | string): Promise<SeriesDetailRecord | null> {
  return (await fetchRecord("series", id)) as SeriesDetailRecord | null;
}

export function clearDetailCache(): void {
  cache.clear();
}
