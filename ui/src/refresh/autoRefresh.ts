// The automatic catalogue refresh and the catalogue swap, as the session
// drives them. The bodies are inert for now: the hourly check (12 h period)
// against the back end's refresh command, the gate that keeps a prepared
// catalogue from being installed over a newer one, and the retry list of
// failed lists fill them in later without changing these calls.
import type { LightIndexes } from "../catalogue/lightIndexes";
import type { ProviderCredentials } from "../vault/StorageService";

type IndexesSetter = (indexes: LightIndexes) => void;

let installedSeq = 0;
let indexesSetter: IndexesSetter | null = null;

/** Drops a catalogue prepared for installation so that it is never installed. */
export function resetCatalogGate(): void {}

/** Stops the schedule; resolves once a running check has ended. */
export async function stopAutoRefresh(): Promise<void> {}

/** Starts the schedule for an Xtream source (an M3U source is never refreshed automatically). */
export function startAutoRefresh(creds: ProviderCredentials): void {
  void creds;
}

/** Gives the schedule new credentials of the same provider (the settings' source editor). */
export function updateAutoRefreshCredentials(creds: ProviderCredentials): void {
  void creds;
}

/** The back end's catalogue change counter of the indexes now installed. */
export function setInstalledCatalogSeq(seq: number): void {
  installedSeq = seq;
}

export function getInstalledCatalogSeq(): number {
  return installedSeq;
}

/** True when a refreshed catalogue newer than the installed one waits to be installed. */
export function hasNewerCatalog(): boolean {
  return false;
}

/** Throws away the prepared catalogue (its indexes no longer match the tables). */
export function invalidatePreparedCatalog(reason: string): void {
  void reason;
}

/** The lists that failed at the last full load, retried by the next check. */
export async function setRefreshRetryList(failedEndpoints: readonly string[]): Promise<void> {
  void failedEndpoints;
}

export async function clearRefreshRetryState(): Promise<void> {}

/** The session's indexes setter, through which the swap installs a refreshed catalogue. */
export function registerIndexesSetter(setter: IndexesSetter | null): void {
  indexesSetter = setter;
}

export function installedIndexesSetter(): IndexesSetter | null {
  return indexesSetter;
}
