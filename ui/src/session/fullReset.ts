// The full reset of the open space: the cloud rows first when asked (and
// nothing erased when that fails), then the vault entry, local storage but
// the keys that must survive, the web view's caches, the background work,
// the database files and the posters, and a restart. Every step from the
// vault on is logged and skipped when it fails, so the restart always comes.
import { clearPosterCache, deleteDatabaseFiles } from "../backend/reset";
import { closeDatabaseConnection, getDatabaseFileName, resetDatabaseName } from "../database/SQLite";
import { discardGuideSync, waitForGuideSync } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { restartApplication } from "../platform/appSettings";
import { stopCatalogueWork } from "../refresh/autoRefresh";
import { devLog } from "../stores/devLog";
import { getSyncUser, purgeCloudData, startResyncScheduler, stopResyncScheduler } from "../sync/cloudSync";
import { clearCredentials } from "../vault/StorageService";
import { DELETED_ELSEWHERE_KEY, DELETION_KEY } from "../accounts/accountDeletion";
import { forgetPersonalKey, isGuestSpace } from "../accounts/LocalSpace";

const log = createLogger("FullReset");

export const GUEST_SPACE_KEY = "zoq_guest_space_id";

export class CloudPurgeError extends Error {
  readonly name = "CloudPurgeError";
  constructor(
    readonly reason: "failed" | "no-session",
    readonly failedTables: string[] = [],
  ) {
    super(reason === "no-session" ? "Cloud purge impossible: no sync session" : "Cloud purge failed for: " + failedTables.join(", "));
  }
}

export interface FullResetOptions {
  deleteAccount?: boolean;
  purgeCloud?: boolean;
}

const isSessionKey = (key: string) => key.startsWith("sb-") && key.endsWith("-auth-token");

/** Clears local storage but the keys the options keep; answers how many session keys were written back. */
export function clearLocalStorage(options: { deleteAccount: boolean; guest: boolean }, storage: Storage = localStorage): number {
  const keep = new Map<string, string>();
  const sessions = new Map<string, string>();
  const kept = [...(options.deleteAccount ? [DELETION_KEY, DELETED_ELSEWHERE_KEY] : []), ...(options.guest ? [] : [GUEST_SPACE_KEY])];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key === null) continue;
    const value = storage.getItem(key);
    if (value === null) continue;
    if (isSessionKey(key)) sessions.set(key, value);
    if (kept.includes(key)) keep.set(key, value);
  }
  storage.clear();
  for (const [k, v] of keep) storage.setItem(k, v);
  if (options.deleteAccount) return 0;
  for (const [k, v] of sessions) storage.setItem(k, v);
  return sessions.size;
}

async function clearBrowserCaches(): Promise<void> {
  if (typeof caches === "undefined") {
    devLog("session", "[3/6] Cache API not available (non-fatal)");
    return;
  }
  const names = await caches.keys();
  await Promise.all(names.map((n) => caches.delete(n)));
  devLog("session", `[3/6] Browser caches cleared (${names.length} entries)`);
}

/** Wipes the open space's data on this device and restarts; throws CloudPurgeError before anything is erased. */
export async function performFullReset(options: FullResetOptions = {}): Promise<void> {
  const deleteAccount = options.deleteAccount === true;
  const purgeCloud = options.purgeCloud === true;
  devLog("session", `Full Reset starting... ${deleteAccount ? "(account deletion)" : purgeCloud ? "(+ cloud purge)" : "(local only)"}`);
  const syncUser = getSyncUser();
  await stopResyncScheduler();

  if (purgeCloud) {
    if (!syncUser) throw new CloudPurgeError("no-session");
    const failed = await purgeCloudData();
    if (failed.length > 0) {
      log.warn(`  [0/6] ⚠ Cloud purge failed for ${failed.length} table(s), reset aborted:`, failed);
      startResyncScheduler(syncUser);
      throw new CloudPurgeError("failed", failed);
    }
    devLog("session", "[0/6] Cloud data purged");
  }

  try {
    await clearCredentials();
    devLog("session", "[1/6] OS Keychain cleared");
  } catch (err) {
    log.warn("  [1/6] ⚠ Keychain clear failed (non-fatal):", err);
  }

  const preserved = clearLocalStorage({ deleteAccount, guest: isGuestSpace() });
  devLog(
    "session",
    "[2/6] localStorage cleared" + (deleteAccount ? " (Supabase session purged)" : ` (${preserved} Supabase key(s) preserved)`),
  );

  await clearBrowserCaches().catch((err) => log.warn("  [3/6] ⚠ Browser caches not cleared (non-fatal):", err));

  // A guide download still writes into the database: it is stopped (without
  // its own clean-up, the files are going anyway) and waited for, with the
  // catalogue refresh, before the connection closes and the files go.
  discardGuideSync();
  await stopCatalogueWork().catch((err) => log.warn("Arrêt de l'actualisation en échec :", err));
  await waitForGuideSync();

  const dbName = getDatabaseFileName();
  resetDatabaseName();
  forgetPersonalKey();
  await closeDatabaseConnection().catch((err) => log.warn("Fermeture de la base en échec :", err));
  devLog("session", "[4/6] SQLite connection closed + singleton reset");

  try {
    await deleteDatabaseFiles(dbName);
    devLog("session", "[5/6] Physical DB files deleted");
    if (deleteAccount) localStorage.removeItem(DELETION_KEY);
  } catch (err) {
    log.warn("  [5/6] ⚠ Physical delete failed, retried at next launch:", err);
  }
  try {
    await clearPosterCache();
    devLog("session", "[5/6] Poster thumbnails cache cleared");
  } catch (err) {
    log.warn("  [5/6] ⚠ Poster thumbnails cache not cleared (non-fatal):", err);
  }

  devLog("session", "[6/6] Relaunching app...");
  await restartApplication();
}
