// The full-text index of the catalogue's names (`search_index`, FTS5 in the
// account database): the full rebuild after a catalogue load, the catch-up
// from the change notes the back end leaves after a refresh, and the query.
// Whichever way the index is rebuilt, the old rows stay until the new ones
// are in, so a search made meanwhile never finds it empty.
import { getDatabase, type DatabaseHandle } from "../database/SQLite";
import { SEARCH_TABLE_DEFINITION } from "../database/schema";
import { createLogger, logAsyncFailure } from "../lib/logger";

const log = createLogger("SQLite");

/** The version of the normalisation below; an index built with another one is rebuilt. */
export const SEARCH_NORM_VERSION = "2";
const BATCH = 500;

export type SearchType = "movie" | "series" | "live";
const TYPES: ReadonlyArray<{ type: SearchType; table: string }> = [
  { type: "movie", table: "movies" },
  { type: "series", table: "series" },
  { type: "live", table: "live" },
];

const LETTERS: Record<string, string> = {
  œ: "oe",
  æ: "ae",
  ß: "ss",
  ø: "o",
  ł: "l",
  đ: "d",
  ð: "d",
  þ: "th",
  ı: "i",
  ħ: "h",
  ŧ: "t",
  ς: "σ",
};
const LETTER_RE = new RegExp(`[${Object.keys(LETTERS).join("")}]`, "g");

export function normalizeSearchText(text: string): string {
  return text
    .normalize("NFKD")
    .toLowerCase()
    .replace(/\p{M}/gu, "")
    .replace(LETTER_RE, (c) => LETTERS[c])
    .replace(/[^\p{L}\p{N}\s]/gu, "")
    .replace(/\s+/gu, " ")
    .trim();
}

export function matchesAllWordPrefixes(name: string, query: string): boolean {
  const words = normalizeSearchText(query).split(" ").filter(Boolean);
  if (words.length === 0) return false;
  const nameWords = normalizeSearchText(name).split(" ");
  return words.every((w) => nameWords.some((n) => n.startsWith(w)));
}

type NamedRow = { id: number; name: string };
type StopTest = () => boolean;

// The rows of a type travel as one JSON text per statement, [name, its
// normalisation, id] each, which SQLite spreads out with json_each: a few
// round trips for a whole catalogue, where a statement of 500 rows' worth of
// parameters made it hundreds (each a bridge crossing and a statement to
// prepare). The catch-up of a refresh asks its stop test before each chunk.
const CHUNK = 20_000;
const INSERT_JSON = (table: string) =>
  `INSERT INTO ${table} (name, normalized_name, content_type, content_id) SELECT value ->> 0, value ->> 1, ?, value ->> 2 FROM json_each(?)`;

function rowsJson(rows: readonly NamedRow[]): string {
  return JSON.stringify(rows.map((r) => [r.name, normalizeSearchText(r.name), r.id]));
}

/** Inserts rows of one type into `table` in chunks; false when the stop test stopped it. */
async function insertRows(
  db: DatabaseHandle,
  table: string,
  type: SearchType,
  rows: readonly NamedRow[],
  stop?: StopTest,
): Promise<boolean> {
  for (let at = 0; at < rows.length; at += CHUNK) {
    if (stop?.()) return false;
    await db.execute(INSERT_JSON(table), [type, rowsJson(rows.slice(at, at + CHUNK))]);
  }
  return true;
}

function readNamed(db: DatabaseHandle, table: string): Promise<NamedRow[]> {
  return db.select<NamedRow>(`SELECT id, name FROM ${table} WHERE name IS NOT NULL AND name != ''`);
}

// The back end's SQL function `zoq_search_fold` gives the searchable form of
// a name whose characters all lie between U+0000 and U+00FF (ASCII and the
// Latin-1 letters of most European names; exactly what the normalisation
// above makes of it) and NULL for any other. A full rebuild therefore reads
// out only the other names, normalises them here, and has SQLite write every
// row of a type in one statement, in the table's order, folding the names it
// can where they are: a large catalogue's names no longer cross the bridge
// twice. Without the function (a database reached some other way) every name
// is read and written from here.
const FOLD = "zoq_search_fold";
const folds = new WeakMap<DatabaseHandle, Promise<boolean>>();

function foldsInSql(db: DatabaseHandle): Promise<boolean> {
  let known = folds.get(db);
  if (!known) {
    known = db.select<{ f: unknown }>(`SELECT ${FOLD}('A b') AS f`).then(
      (rows) => rows[0]?.f === "a b",
      () => false,
    );
    folds.set(db, known);
  }
  return known;
}

const FOLDED_INSERT = (table: string, into: string) =>
  "CREATE TEMP TABLE IF NOT EXISTS search_folded (id INTEGER PRIMARY KEY, normalized TEXT);\n" +
  "DELETE FROM temp.search_folded;\n" +
  "INSERT INTO temp.search_folded (id, normalized) SELECT value ->> 0, value ->> 1 FROM json_each(?);\n" +
  `INSERT INTO ${into} (name, normalized_name, content_type, content_id) ` +
  `SELECT t.name, coalesce(${FOLD}(t.name), f.normalized), ?, t.id FROM ${table} AS t ` +
  "LEFT JOIN temp.search_folded AS f ON f.id = t.id WHERE t.name IS NOT NULL AND t.name != '' ORDER BY t.rowid;\n" +
  "DROP TABLE temp.search_folded";

/** The rows a full rebuild reads out of a type's table: every named row, or only those SQLite cannot fold. */
function readForIndex(db: DatabaseHandle, table: string, inSql: boolean): Promise<NamedRow[]> {
  if (!inSql) return readNamed(db, table);
  return db.select<NamedRow>(`SELECT id, name FROM ${table} WHERE name IS NOT NULL AND name != '' AND ${FOLD}(name) IS NULL`);
}

/** Writes every named row of a type into `into` in the table's order; false when the stop test stopped it. */
async function writeForIndex(
  db: DatabaseHandle,
  into: string,
  type: SearchType,
  table: string,
  rows: readonly NamedRow[],
  inSql: boolean,
  stop?: StopTest,
): Promise<boolean> {
  if (!inSql) return insertRows(db, into, type, rows, stop);
  if (stop?.()) return false;
  await db.execute(FOLDED_INSERT(table, into), [JSON.stringify(rows.map((r) => [r.id, normalizeSearchText(r.name)])), type]);
  return true;
}

async function readMeta(db: DatabaseHandle, keys: readonly string[]): Promise<Map<string, string | null>> {
  const rows = await db.select<{ key: string; value: string | null }>(
    `SELECT key, value FROM meta WHERE key IN (${keys.map(() => "?").join(", ")})`,
    [...keys],
  );
  return new Map(rows.map((r) => [r.key, r.value]));
}

/** Clears the marks unless the back end noted a change since `seq` was read. */
const CLEAR_MARKS =
  "DELETE FROM meta WHERE key IN ('search_dirty', 'search_pending') AND (SELECT value FROM meta WHERE key = 'search_seq') IS ?";
async function clearMarks(db: DatabaseHandle, seq: string | null): Promise<void> {
  await db.execute(CLEAR_MARKS, [seq]);
}

// A full rebuild, the catalogue load's or a catch-up's, fills a new table of
// the same definition and puts it in the old one's place in one transaction
// that also writes the normalisation version and clears the marks: searches
// meanwhile read the old rows, a failure or a stop anywhere leaves them and
// the marks as they were (a table left over is dropped by the next rebuild),
// and the old rows are dropped whole, where deleting them row by row cost
// FTS5 more than writing the new ones. Rowids start at 1 in insertion order,
// as after a DELETE of every row. The swap only renames the old table aside;
// it is dropped by a statement of its own once the new rows are in place (a
// third of the swap's time went to that drop, with every search waiting on
// it). A table left aside by a drop that failed, or did not run, goes with
// the next rebuild.
const NEXT_TABLE = "search_index_next";
const OLD_TABLE = "search_index_old";
const NEW_TABLE_SQL =
  `DROP TABLE IF EXISTS ${NEXT_TABLE};
DROP TABLE IF EXISTS ${OLD_TABLE};
` + `CREATE VIRTUAL TABLE ${NEXT_TABLE} USING ${SEARCH_TABLE_DEFINITION}`;
const SWAP_SQL =
  `BEGIN IMMEDIATE;
DROP TABLE IF EXISTS ${OLD_TABLE};
ALTER TABLE search_index RENAME TO ${OLD_TABLE};
` +
  `ALTER TABLE ${NEXT_TABLE} RENAME TO search_index;
` +
  `INSERT OR REPLACE INTO meta (key, value) VALUES ('search_norm', ?);
${CLEAR_MARKS};
COMMIT;`;
const DROP_OLD_SQL = `DROP TABLE IF EXISTS ${OLD_TABLE}`;

/** Puts the new table in the old one's place, then has the old one dropped without waiting for it. */
async function swapIn(db: DatabaseHandle, seq: string | null): Promise<void> {
  await db.execute(SWAP_SQL, [SEARCH_NORM_VERSION, seq]);
  typeSizes.delete(db);
  db.execute(DROP_OLD_SQL).catch(logAsyncFailure("SQLite"));
}

/** The marks of an index that lags behind the whole catalogue: a full rebuild is owed. */
export const MARK_WHOLE_INDEX_LAGGING_SQL =
  "INSERT OR REPLACE INTO meta (key, value) VALUES ('search_dirty', '1'), ('search_pending', 'all')";

/** Rebuilds the whole index from the tables (after a full catalogue load). */
export async function rebuildSearchIndex(): Promise<void> {
  const db = await getDatabase();
  const seq = (await readMeta(db, ["search_seq"])).get("search_seq") ?? null;
  await db.execute(MARK_WHOLE_INDEX_LAGGING_SQL);
  const inSql = await foldsInSql(db);
  const lists = await Promise.all(TYPES.map(({ table }) => readForIndex(db, table, inSql)));
  await db.execute(NEW_TABLE_SQL);
  for (const [i, { type, table }] of TYPES.entries()) await writeForIndex(db, NEXT_TABLE, type, table, lists[i], inSql);
  await swapIn(db, seq);
}

export type UpdateResult = "none" | "delta" | "rebuilt" | "stopped";

function pendingIds(text: string | null | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function distinctIds(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((v): v is number => typeof v === "number" && Number.isInteger(v)))];
}

/** Brings the index up to the tables after a refresh: by the noted ids, or in full. */
export async function updateSearchIndex(stop: StopTest = () => false): Promise<UpdateResult> {
  const db = await getDatabase();
  const meta = await readMeta(db, ["search_dirty", "search_pending", "search_seq", "search_norm"]);
  const seq = meta.get("search_seq") ?? null;
  const normChanged = meta.get("search_norm") !== SEARCH_NORM_VERSION;
  if (meta.get("search_dirty") !== "1" && !normChanged) return "none";
  const pending = normChanged ? null : pendingIds(meta.get("search_pending"));
  if (!pending) {
    const inSql = await foldsInSql(db);
    await db.execute(NEW_TABLE_SQL);
    for (const { type, table } of TYPES) {
      if (stop()) return "stopped";
      const rows = await readForIndex(db, table, inSql);
      if (!(await writeForIndex(db, NEXT_TABLE, type, table, rows, inSql, stop))) return "stopped";
    }
    await swapIn(db, seq);
    return "rebuilt";
  }
  for (const { type, table } of TYPES) {
    const ids = distinctIds(pending[type]);
    for (let at = 0; at < ids.length; at += BATCH) {
      if (stop()) return "stopped";
      const chunk = ids.slice(at, at + BATCH);
      const marks = chunk.map(() => "?").join(", ");
      await db.execute(
        `DELETE FROM search_index WHERE rowid IN (SELECT rowid FROM search_index WHERE content_type = ? AND content_id IN (${marks}))`,
        [type, ...chunk],
      );
      const rows = await db.select<NamedRow>(
        `SELECT id, name FROM ${table} WHERE id IN (${marks}) AND name IS NOT NULL AND name != ''`,
        chunk,
      );
      await insertRows(db, "search_index", type, rows);
    }
  }
  await clearMarks(db, seq);
  typeSizes.delete(db);
  return "delta";
}

export interface SearchHit {
  id: number;
  name: string;
  type: SearchType;
}

// The query keeps at most `limit` rows of each type, best first by FTS5's
// `rank` (equal scores in rowid order, as FTS5 gives its matches), where
// numbering every match of every type by a window function read and sorted
// all of them (270,000 rows for a two-letter prefix of a large source). Each
// type is a branch of its own. The type is a term of the match itself, so a
// branch never walks the other types' matches; its column's weight is 0 in
// the rank function, which leaves each score exactly as the default rank over
// the name alone gives it, ties and all. A branch scores its matches and
// keeps the best `limit` of them by SQLite's sort with a limit, which holds
// only those rows, where ordering FTS5's own rank column sorted every match
// first; only the kept rows' names are then read, by rowid. Scoring each
// match stays: its cost is what a query matching most of the catalogue pays.
const SCORE = "bm25(search_index, 1.0, 1.0, 0.0, 1.0)";
const typeBranch = (ordinal: number) =>
  `SELECT s.content_id, s.name, s.content_type, ${ordinal} AS type_order, top.score, top.rid FROM ` +
  `(SELECT rowid AS rid, ${SCORE} AS score FROM search_index WHERE search_index MATCH ? ORDER BY score, rid LIMIT ?) AS top ` +
  "CROSS JOIN search_index AS s ON s.rowid = top.rid";
const SEARCH_SQL = TYPES.map((_, i) => typeBranch(i)).join(" UNION ALL ") + " ORDER BY type_order, score, rid";

// The rank function counts the rows of every term of the match once per
// query, the type's term included, weight 0 or not: for the films of a large
// source that is a walk over most of the index. A type holding more rows
// than the other two together is therefore kept by excluding the other two
// (the index holds no fourth type): the same rows, and the same scores, as a
// term absent from a row adds exactly 0 to its score; only the smaller
// types' rows are counted. The sizes only choose between two equal forms, so
// sizes gone stale since a write cost time, never a different result.
type TypeSizes = Record<SearchType, number>;
const typeSizes = new WeakMap<DatabaseHandle, Promise<TypeSizes>>();
const NO_SIZES: TypeSizes = { movie: 0, series: 0, live: 0 };
const SIZES_SQL =
  "SELECT " +
  TYPES.map(({ type }) => `(SELECT count(*) FROM search_index WHERE search_index MATCH 'content_type : ${type}') AS ${type}`).join(", ");

function sizesOf(db: DatabaseHandle): Promise<TypeSizes> {
  let sizes = typeSizes.get(db);
  if (!sizes) {
    // Without the sizes every branch takes its own type's term, and the next search asks again.
    sizes = db.select<TypeSizes>(SIZES_SQL).then(
      (rows) => rows[0] ?? NO_SIZES,
      () => {
        typeSizes.delete(db);
        return NO_SIZES;
      },
    );
    typeSizes.set(db, sizes);
  }
  return sizes;
}

function typeTerm(type: SearchType, sizes: TypeSizes): string {
  const others = TYPES.filter((t) => t.type !== type).map((t) => t.type);
  const rest = others.reduce((n, t) => n + Number(sizes[t]), 0);
  return Number(sizes[type]) > rest ? others.map((t) => `NOT content_type : ${t}`).join(" ") : `AND content_type : ${type}`;
}

// The back end's FTS5 function `zoq_search_top` ranks every match of the
// words once, for the three types together: it walks each word's matches
// (which also give each word's inverse document frequency), takes each
// row's length and type from what the back end read of FTS5's size records
// and the two smaller types' rows once per state of the index, and
// computes each row's bm25 score operation for operation as FTS5 does; it
// keeps the best `limit` of each type, equal scores in rowid order. Scoring through FTS5's own function looked up each match's length
// on its own, a row at a time, and walked the words' matches once more per
// type. The rowids come back best first, films, then series, then channels.
// Without the function (a database reached some other way) the query above
// runs.
const TOP = "zoq_search_top";
const TOP_SQL =
  "SELECT s.content_id, s.name, s.content_type FROM " +
  `json_each((SELECT ${TOP}(search_index, ?) FROM search_index WHERE search_index MATCH ? LIMIT 1)) AS r ` +
  "CROSS JOIN search_index AS s ON s.rowid = r.value ORDER BY r.key";
// The words stand in a NEAR group behind a term no row holds (a private-use
// character, which the normalisation above never keeps): FTS5 stops opening
// a group's phrases at one without rows, so the query's own cursor no longer
// merges the rows of a prefix longer than the prefix index's (a fifth of
// "film* 1*" at 300,000 titles) only for the function to merge them again in
// its walk. The cursor stands on a row of some type; the function walks the
// words, and gives the same rows whatever the cursor opened.
const ABSENT = '"\uE000"';
const topExpression = (expression: string) =>
  `normalized_name : NEAR(${ABSENT} ${expression}) OR (content_type : series) OR (content_type : live) OR (content_type : movie)`;
const tops = new WeakMap<DatabaseHandle, Promise<boolean>>();

function ranksInSql(db: DatabaseHandle): Promise<boolean> {
  let known = tops.get(db);
  if (!known) {
    // Only a connection without the function answers no for good: any other
    // failure (the index swapped or its old table dropped meanwhile) left
    // every later search of the session on the slower query; the next search
    // asks again.
    known = db.select(TOP_SQL, [0, topExpression("zq*")]).then(
      () => true,
      (err: unknown) => {
        if (!/no such function/i.test(String(err))) {
          tops.delete(db);
          log.warn(`${TOP} not reached, this search ranks without it:`, err);
        }
        return false;
      },
    );
    tops.set(db, known);
  }
  return known;
}

/** Names matching every word of the query as a word prefix: films, then series, then channels, at most `limit` of each. */
export async function searchCatalog(query: string, limit = 100): Promise<SearchHit[]> {
  if (query.trim().length < 2) return [];
  const normalized = normalizeSearchText(query);
  if (normalized.length < 2) return [];
  const expression = normalized
    .split(" ")
    .filter(Boolean)
    .map((w) => `${w}*`)
    .join(" ");
  try {
    const db = await getDatabase();
    type Row = { content_id: number; name: string; content_type: SearchType };
    let rows: Row[];
    if (await ranksInSql(db)) {
      rows = await db.select<Row>(TOP_SQL, [limit, topExpression(expression)]);
    } else {
      const sizes = await sizesOf(db);
      rows = await db.select<Row>(
        SEARCH_SQL,
        TYPES.flatMap(({ type }) => [`normalized_name : (${expression}) ${typeTerm(type, sizes)}`, limit]),
      );
    }
    const seen = new Set<string>();
    const hits: SearchHit[] = [];
    for (const r of rows) {
      const key = `${r.content_type}:${r.content_id}`;
      if (seen.has(key)) continue;
      seen.add(key);
      hits.push({ id: Number(r.content_id), name: r.name, type: r.content_type });
    }
    return hits;
  } catch (err) {
    log.error("Search error:", err);
    return [];
  }
}
