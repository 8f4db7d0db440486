// The account-database reads the settings page needs beyond the stores and
// the metadata cache: the guide's counts, the lists refused as too large and
// the catalogue items per category.
import { getDatabase, getMeta } from "../../database/SQLite";
import type { LightIndexes } from "../../catalogue/lightIndexes";

const count = async (sql: string): Promise<number> => {
  const db = await getDatabase();
  const rows = await db.select<{ n: number }>(sql);
  return Number(rows[0]?.n ?? 0);
};

export async function guideCounts(): Promise<{ programmes: number; matched: number }> {
  const [programmes, matched] = await Promise.all([
    count("SELECT COUNT(*) AS n FROM epg_programs"),
    count("SELECT COUNT(*) AS n FROM live WHERE matched_epg_id IS NOT NULL AND matched_epg_id != ''"),
  ]);
  return { programmes, matched };
}

/** Whether the back end refused a list of the last load as too large. */
export async function hasTooLargeLists(): Promise<boolean> {
  const raw = await getMeta("lastTooLargeLists");
  if (!raw) return false;
  try {
    const parsed = JSON.parse(raw);
    return Array.isArray(parsed) && parsed.length > 0;
  } catch {
    return false;
  }
}

export type CategoryKind = "movie" | "series" | "live";

/** The catalogue items per category key ("<id>::<kind>"). */
export function itemsPerCategory(ix: LightIndexes): Map<string, number> {
  const counts = new Map<string, number>();
  const add = (id: string, kind: CategoryKind) => counts.set(`${id}::${kind}`, (counts.get(`${id}::${kind}`) ?? 0) + 1);
  for (const m of ix.movies.values()) add(m.categoryId, "movie");
  for (const s of ix.series.values()) add(s.categoryId, "series");
  for (const l of ix.live.values()) add(l.categoryId, "live");
  return counts;
}
