// The page's only door to provider credentials: the vault entry of the open
// space through the back end's vault commands, a memory copy for the many
// readers, and the two start-up questions (saved credentials, saved catalogue).
// Credentials never go to the database, local storage or a log line.
import { describeVaultError, SourceVaultError } from "../backend/errors";
import { deleteSecret, readSecret, writeSecret } from "../backend/vault";
import { checkLocalDatabase } from "../stores/databaseDamage";
import { clearAllData, hasContent } from "../database/SQLite";
import { createLogger } from "../lib/logger";

const log = createLogger("StorageService");

export interface ProviderCredentials {
  host: string;
  username: string;
  password: string;
  m3u?: { url: string; epgUrl?: string };
}

export const secretVault = {
  async read(user: string): Promise<string | null> {
    const reply = await readSecret(user);
    return typeof reply === "string" ? reply : null;
  },
  write: (user: string, value: string): Promise<void> => writeSecret(user, value),
  remove: (user: string): Promise<void> => deleteSecret(user),
};

const DEFAULT_ENTRY = "iptv_credentials";
let entryName = DEFAULT_ENTRY;
let cache: { entry: string; creds: ProviderCredentials } | null = null;
let epoch = 0;

export function setKeyringUser(suffix: string): void {
  entryName = `${DEFAULT_ENTRY}_${suffix}`;
}

export function resetKeyringUser(): void {
  entryName = DEFAULT_ENTRY;
}

export function currentVaultEntry(): string {
  return entryName;
}

function forget(): void {
  cache = null;
  epoch += 1;
}

/** Only the fields of the record, in their order. */
function storedForm(creds: ProviderCredentials): ProviderCredentials {
  const out: ProviderCredentials = { host: creds.host, username: creds.username, password: creds.password };
  if (creds.m3u) out.m3u = creds.m3u.epgUrl ? { url: creds.m3u.url, epgUrl: creds.m3u.epgUrl } : { url: creds.m3u.url };
  return out;
}

export async function saveCredentials(creds: ProviderCredentials): Promise<void> {
  const entry = entryName;
  const value = storedForm(creds);
  forget();
  await secretVault.write(entry, JSON.stringify(value));
  forget();
  if (entry === entryName) cache = { entry, creds: value };
}

export async function getCredentials(): Promise<ProviderCredentials | null> {
  const entry = entryName;
  if (cache && cache.entry === entry) return { ...cache.creds };
  const startEpoch = epoch;
  try {
    const text = await secretVault.read(entry);
    if (text === null) return null;
    const creds = JSON.parse(text) as ProviderCredentials;
    if (creds === null || typeof creds !== "object") return null;
    if (startEpoch === epoch && entry === entryName) cache = { entry, creds };
    return { ...creds };
  } catch (err) {
    log.error(`getCredentials: EXCEPTION caught: ${describeVaultError(err)}`);
    return null;
  }
}

export const getCredentialsAtStartup = getCredentials;

export async function clearCredentials(): Promise<void> {
  forget();
  try {
    await secretVault.remove(entryName);
  } catch {
    // Removing an entry that is gone is not an error worth reporting.
  }
}

const HAS_DATA_TRIES = 3;
const HAS_DATA_PAUSE_MS = 1000;

export async function hasData(): Promise<boolean> {
  for (let attempt = 1; attempt <= HAS_DATA_TRIES; attempt++) {
    try {
      return await hasContent();
    } catch (err) {
      log.warn(`Base indisponible au démarrage (essai ${attempt}/${HAS_DATA_TRIES}) : ${describeVaultError(err)}`);
      if (attempt < HAS_DATA_TRIES) await new Promise((r) => setTimeout(r, HAS_DATA_PAUSE_MS));
    }
  }
  void checkLocalDatabase();
  return false;
}

export async function clearAll(): Promise<void> {
  await clearCredentials();
  await clearAllData();
}

// Per-source secrets: the record and its checked serialisation.
export type SourceSecret =
  { kind: "xtream"; host: string; username: string; password: string; epgUrl?: string } | { kind: "m3u"; url: string; epgUrl?: string };

const filled = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

export function parseSourceSecret(text: string): SourceSecret | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const kind = v.kind === undefined ? "xtream" : v.kind;
  const epg = filled(v.epgUrl) ? { epgUrl: v.epgUrl } : {};
  if (kind === "xtream") {
    if (!filled(v.host) || !filled(v.username) || !filled(v.password)) return null;
    return { kind, host: v.host, username: v.username, password: v.password, ...epg };
  }
  if (kind === "m3u") {
    if (!filled(v.url)) return null;
    return { kind, url: v.url, ...epg };
  }
  return null;
}

export function serializeSourceSecret(secret: SourceSecret): string {
  const text = JSON.stringify(secret);
  const back = parseSourceSecret(text);
  if (!back) throw new SourceVaultError("invalid_secret");
  return JSON.stringify(back);
}
