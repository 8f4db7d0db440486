// The search index's full rebuild when a first login leaves it until the main
// interface shows: the catalogue load marks the index as lagging (so that a
// stop before the rebuild leaves the catch-up of the automatic refresh to do
// it) and the session starts the rebuild once the main interface is up. Every
// reader of the index and every writer of the catalogue waits for the running
// rebuild first: a search typed meanwhile answers from the new rows, and the
// next load or catch-up never overlaps it.
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { devLog } from "../stores/devLog";
import { MARK_WHOLE_INDEX_LAGGING_SQL, rebuildSearchIndex } from "./searchIndex";

const log = createLogger("SQLite");

let running: Promise<void> = Promise.resolve();

/** Resolves once no rebuild left for after the main interface runs; never rejects. */
export function whenSearchIndexBuilt(): Promise<void> {
  return running;
}

/** Marks the index as lagging behind the whole catalogue, as a full rebuild does at its start. */
export async function markSearchIndexLagging(): Promise<void> {
  const db = await getDatabase();
  await db.execute(MARK_WHOLE_INDEX_LAGGING_SQL);
}

/**
 * Rebuilds the index after the rebuild that runs now, if the flow that asks
 * is still current and on the same database when its turn comes; otherwise
 * the marks stay for the next load or catch-up. A failure is a warning.
 */
export function rebuildSearchIndexLater(isStillCurrent: () => boolean): Promise<void> {
  const dbName = getDatabaseFileName();
  running = running.then(async () => {
    if (!isStillCurrent() || getDatabaseFileName() !== dbName) return;
    const started = performance.now();
    try {
      await rebuildSearchIndex();
      devLog("data", `Index de recherche construit (${Math.round(performance.now() - started)}ms)`);
    } catch (err) {
      log.warn("Index de recherche non reconstruit, le rattrapage s'en chargera :", err);
    }
  });
  return running;
}
