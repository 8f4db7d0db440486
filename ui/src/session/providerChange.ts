// Whether a login goes to another provider than the one whose data the space
// holds, and the spelling of the host under which the provider is known
// (another device may have recorded it differently: the cloud keeps only the
// hash of that spelling).
import { getMeta } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { isSameProviderHost, normalizeProviderHost, providerHostSpellings, typedHostSpellings } from "../sources/providerAddress";
import { devLog } from "../stores/devLog";
import { hashProviderAddress } from "../stores/Preferences";
import { fetchCloudProviderHash, purgeProviderCloudData } from "../sync/cloudSync";
import type { ProviderCredentials } from "../vault/StorageService";

const log = createLogger("Session");

export interface ProviderCheck {
  changed: boolean;
  spelling: string;
}

async function cloudSpelling(creds: ProviderCredentials, lastProvider: string | null, cloudHash: string): Promise<string | null> {
  const candidates: string[] = [];
  if (lastProvider !== null && isSameProviderHost(lastProvider, creds.host))
    candidates.push(lastProvider, ...providerHostSpellings(lastProvider));
  candidates.push(...providerHostSpellings(creds.host), ...typedHostSpellings(creds.host));
  for (const candidate of new Set(candidates)) if ((await hashProviderAddress(candidate)) === cloudHash) return candidate;
  return null;
}

export async function checkProviderChange(creds: ProviderCredentials, signedIn: boolean): Promise<ProviderCheck> {
  const lastProvider = await getMeta("lastProvider").catch(() => null);
  const normalized = normalizeProviderHost(creds.host);
  let cloudMatch: string | null = null;
  if (signedIn) {
    try {
      const cloudHash = await fetchCloudProviderHash();
      if (cloudHash) {
        cloudMatch = await cloudSpelling(creds, lastProvider, cloudHash);
        if (cloudMatch === null) {
          devLog("session", "⚠️ Provider change detected via CLOUD");
          return { changed: true, spelling: normalized };
        }
      }
    } catch (err) {
      log.warn("⚠️ Cloud provider check failed, falling back to local", err);
    }
  }
  if (lastProvider !== null && !isSameProviderHost(lastProvider, creds.host)) {
    devLog("session", "⚠️ Provider change detected via LOCAL");
    return { changed: true, spelling: cloudMatch ?? normalized };
  }
  return { changed: false, spelling: cloudMatch ?? lastProvider ?? normalized };
}

const CLOUD_PURGE_BUDGET_MS = 10_000;

/** Deletes the cloud's provider-scoped rows, waiting at most 10 s: a slow cloud must not hold the login. */
export async function purgeCloudWithin(spelling: string): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const budget = new Promise<void>((r) => (timer = setTimeout(r, CLOUD_PURGE_BUDGET_MS)));
  await Promise.race([purgeProviderCloudData(spelling), budget])
    .catch((err) => createLogger("Provider").warn("Cloud purge not started:", err))
    .finally(() => clearTimeout(timer));
}

/** Whether the cloud's provider hash names another provider than the credentials' host (with the local spelling). */
export async function cloudNamesOtherProvider(host: string, lastProvider: string | null): Promise<boolean> {
  const cloudHash = await fetchCloudProviderHash();
  if (!cloudHash) return false;
  const spellings = new Set([
    ...providerHostSpellings(host),
    ...(lastProvider !== null && isSameProviderHost(lastProvider, host) ? [lastProvider] : []),
  ]);
  for (const spelling of spellings) if ((await hashProviderAddress(spelling)) === cloudHash) return false;
  return true;
}
