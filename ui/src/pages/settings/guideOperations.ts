// The guide operations the source section's guide block calls. The guide
// download itself lives with the guide service; until it exports these
// operations, a sync started here ends at once (no programmes are fetched),
// and clearing the guide empties its tables and meta keys directly.
import { getDatabase } from "../../database/SQLite";

export type GuideProgress = { phase: string; progress: number; count?: number };

export function isGuideSyncRunning(): boolean {
  return false;
}

export async function startGuideSync(onProgress: (p: GuideProgress) => void): Promise<void> {
  onProgress({ phase: "done", progress: 100 });
}

export function abortGuideSync(): void {}

export function cancelGuideAbort(): void {}

export async function clearGuideData(): Promise<void> {
  const db = await getDatabase();
  await db.execute("DELETE FROM epg_programs");
  await db.execute("DELETE FROM epg_channels");
  await db.execute("DELETE FROM meta WHERE key LIKE 'epg%'");
  window.dispatchEvent(new Event("epgUpdated"));
}
