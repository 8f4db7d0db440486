// The personal metadata key of the open space: `parsePersonalTmdbKey` (an API
// key of 32 hexadecimal digits or a read token in JSON Web Token form),
// `getPersonalTmdbKey` (read once per account database and kept until
// `forgetPersonalTmdbKey`), `buildDirectTmdbRequest` (the direct request
// with the key), and `maskPersonalKey` for every text that may reach a log
// line or an error report.
//
// The key is a secret: it lives in the back end's vault under
// "tmdb_personal_key_<space id>", and `meta` holds only the presence flag
// `tmdb_personal_key_in_vault`. A key found in clear in `meta`
// `tmdb_personal_key` is moved into the vault on its first read; when the
// vault refuses it, it still leaves `meta` and serves only until the space is
// closed, and `personalKeyNotSaved` tells the settings page so.
import { readSecret, writeSecret } from "../backend/vault";
import { setPersonalKeyForgetter } from "../accounts/LocalSpace";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";

export interface PersonalTmdbKey {
  kind: "api-key" | "read-token";
  value: string;
}

export const CLEAR_KEY_META = "tmdb_personal_key";
export const KEY_PRESENCE_META = "tmdb_personal_key_in_vault";
export const INVALID_ENDPOINT = "[TmdbKey] invalid TMDB endpoint";
export const INVALID_HOST = "[TmdbKey] invalid TMDB host";

const JWT = /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/;
const MAX_TOKEN = 2000;
const ENDPOINT = /^(\/[a-z0-9_]+)+$/;

export function parsePersonalTmdbKey(text: unknown): PersonalTmdbKey | null {
  if (typeof text !== "string") return null;
  const bare = text.replace(/\s+/g, "");
  if (/^[0-9a-f]{32}$/i.test(bare)) return { kind: "api-key", value: bare.toLowerCase() };
  if (bare.length <= MAX_TOKEN && JWT.test(bare)) return { kind: "read-token", value: bare };
  return null;
}

// Every key value this page has held: masked wherever text leaves the client.
const seenKeys = new Set<string>();

/** The text with every personal key (and any api_key query value) replaced by "***". */
export function maskPersonalKey(text: string): string {
  let out = text.replace(/([?&]api_key=)[^&\s"'#]+/gi, "$1***").replace(/(Bearer\s+)[A-Za-z0-9_.-]+/g, "$1***");
  for (const key of seenKeys) out = out.split(key).join("***");
  return out;
}

const log = createLogger("TmdbKey");
const errorName = (err: unknown) => (err instanceof Error ? err.name : typeof err === "string" ? "BackendError" : "unknown");

/** The vault entry of the space whose account database is `file` ("zoqplayer_<id>.db"). */
export function personalKeyEntry(file: string): string | null {
  const m = /^zoqplayer_(.+)\.db$/.exec(file);
  return m ? `tmdb_personal_key_${m[1]}` : null;
}

let memo: { file: string; key: PersonalTmdbKey | null } | null = null;
let generation = 0;

export function forgetPersonalTmdbKey(): void {
  generation += 1;
  memo = null;
}
setPersonalKeyForgetter(forgetPersonalTmdbKey);

async function readMeta(key: string): Promise<string | null> {
  const db = await getDatabase();
  const rows = await db.select<{ value: string | null }>("SELECT value FROM meta WHERE key = ?", [key]);
  return rows[0]?.value ?? null;
}

// Account databases whose clear key the vault refused in this run.
const notSaved = new Set<string>();

/** Whether the personal key of the open space could not be saved in the vault (it serves until the space is closed). */
export function personalKeyNotSaved(): boolean {
  const file = getDatabaseFileName();
  return file !== null && notSaved.has(file);
}

/** Moves a clear key into the vault. Refused, it still leaves `meta`: a secret is kept nowhere else. */
async function moveClearKey(file: string, clear: string): Promise<void> {
  const entry = personalKeyEntry(file);
  let saved = false;
  try {
    if (entry) {
      await writeSecret(entry, clear);
      saved = true;
    }
  } catch (err) {
    log.warn("personal key not saved, the vault refused it:", errorName(err));
  }
  const db = await getDatabase();
  if (saved) await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, '1')", [KEY_PRESENCE_META]);
  else notSaved.add(file);
  await db.execute("DELETE FROM meta WHERE key = ?", [CLEAR_KEY_META]);
}

async function readStoredKey(file: string): Promise<string | null> {
  const entry = personalKeyEntry(file);
  const clear = await readMeta(CLEAR_KEY_META);
  if (clear !== null && clear.trim() !== "") {
    await moveClearKey(file, clear);
    return clear;
  }
  if (!entry || (await readMeta(KEY_PRESENCE_META)) !== "1") return null;
  return readSecret(entry);
}

export async function getPersonalTmdbKey(): Promise<PersonalTmdbKey | null> {
  const file = getDatabaseFileName();
  if (file === null) return null;
  if (memo && memo.file === file) return memo.key;
  const startedAt = generation;
  let key: PersonalTmdbKey | null;
  try {
    key = parsePersonalTmdbKey(await readStoredKey(file));
  } catch (err) {
    log.warn("personal key not read:", errorName(err));
    return null;
  }
  if (key) seenKeys.add(key.value);
  if (generation === startedAt && getDatabaseFileName() === file) memo = { file, key };
  return key;
}

export interface DirectRequest {
  url: string;
  headers: Record<string, string>;
}

export function buildDirectTmdbRequest(
  apiBase: string,
  path: string,
  query: Record<string, string | number | undefined>,
  key: PersonalTmdbKey,
): DirectRequest {
  if (!ENDPOINT.test(path)) throw new Error(INVALID_ENDPOINT);
  const url = new URL(apiBase + path);
  if (url.host !== new URL(apiBase).host) throw new Error(INVALID_HOST);
  for (const [name, value] of Object.entries(query)) {
    if (value !== undefined && String(value) !== "") url.searchParams.append(name, String(value));
  }
  const headers: Record<string, string> = { Accept: "application/json" };
  if (key.kind === "api-key") url.searchParams.set("api_key", key.value);
  else headers.Authorization = `Bearer ${key.value}`;
  return { url: url.href, headers };
}
