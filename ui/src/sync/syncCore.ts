// What every part of the cloud synchronisation shares: the hosted client,
// the sync user and its currency, the refused flag, the baselines (with
// their generations and one serial queue), the chained runs of a scope, the
// three-way key comparison and the paged read of a hosted table.
import { hostedClient } from "../accounts/hostedClient";
import { getMeta, isDatabaseOf, setMeta, setBaselineInvalidator } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { createStore } from "../stores/store";

export const log = createLogger("Sync");

export type HostedError = { code?: string; message?: string } | null;
export type Answer<T = unknown> = { data?: T | null; error: HostedError };
type Client = Pick<ReturnType<typeof hostedClient>, "from">;
let client: () => Client = hostedClient;

/** The hosted client every sync request goes through. */
export const hosted = (): Client => client();

/** Test hook: the hosted client the synchronisation uses (null puts back the real one). */
export function setCloudClient(next: (() => Client) | null): void {
  client = next ?? hostedClient;
}

/** Set when a hosted table refused a value (code 23514); cleared by a new sync user or a clean sync. */
export const syncRefusedStore = createStore(false);

export function noteRefusal(error: HostedError): void {
  if (error?.code === "23514") syncRefusedStore.setState(true);
}

export const cloudWritesRefused = (): boolean => syncRefusedStore.getState();
export const subscribeCloudWritesRefused = (listener: (refused: boolean) => void): (() => void) =>
  syncRefusedStore.subscribe(() => listener(syncRefusedStore.getState()));

let syncUser: string | null = null;

export function setSyncUser(userId: string | null): void {
  if (userId !== syncUser) syncRefusedStore.setState(false);
  syncUser = userId;
}

/** The user whose rows the sync reads and writes (none for a guest). */
export function getSyncUser(): string | null {
  return syncUser;
}

export const hasSyncUser = (): boolean => syncUser !== null;

/** The user is the sync user and the open database is that account's. */
export function isAccountCurrent(userId: string): boolean {
  return syncUser === userId && isDatabaseOf(userId);
}

export const bytes = (text: string): number => new TextEncoder().encode(text).length;
export const iso = (ms: number): string => new Date(ms).toISOString();
/** A hosted timestamp as milliseconds (0 when missing or unreadable). */
export const millis = (text: unknown): number => {
  const ms = typeof text === "string" ? Date.parse(text) : Number.NaN;
  return Number.isFinite(ms) ? ms : 0;
};
export const MAX_ID_BYTES = 128;

export const chunks = <T>(list: readonly T[], size: number): T[][] =>
  Array.from({ length: Math.ceil(list.length / size) }, (_, i) => list.slice(i * size, (i + 1) * size));

// ---------------------------------------------------------------- baselines

export const ALL_SCOPES = ["watchlist", "playback", "livetv", "hidden", "watchlist_v2", "playback_v2", "livetv_v2", "hidden_v2"] as const;
export type Scope = (typeof ALL_SCOPES)[number];

const generations = new Map<string, number>();
export const generationOf = (scope: string): number => generations.get(scope) ?? 0;

let queue: Promise<unknown> = Promise.resolve();
/** Baseline reads and writes run one at a time, in the order they were asked. */
function serial<T>(task: () => Promise<T>): Promise<T> {
  const run = queue.then(task, task);
  queue = run.catch(() => {});
  return run;
}

const metaKey = (scope: string) => `sync_baseline:${scope}`;

function parseBaseline(text: string | null): Map<string, number> {
  const map = new Map<string, number>();
  if (!text) return map;
  try {
    const raw = JSON.parse(text) as unknown;
    if (raw && typeof raw === "object" && !Array.isArray(raw))
      for (const [k, v] of Object.entries(raw)) if (typeof v === "number" && Number.isFinite(v)) map.set(k, v);
  } catch {
    // An unreadable baseline is an empty one: the next exchange compares from scratch.
  }
  return map;
}

export interface Baseline {
  keys: Map<string, number>;
  generation: number;
}

export function loadBaseline(scope: Scope): Promise<Baseline> {
  const generation = generationOf(scope);
  return serial(async () => ({ keys: parseBaseline(await getMeta(metaKey(scope)).catch(() => null)), generation }));
}

export interface BaselineChange {
  set?: Iterable<readonly [string, number]>;
  remove?: Iterable<string>;
}

/**
 * Applies a change to the stored baseline, unless the scope was invalidated
 * since `generation`. A baseline that cannot be written is logged and left
 * as it was: the next exchange compares again, and the write it follows has
 * already reached the cloud.
 */
export function updateBaseline(scope: Scope, generation: number, change: BaselineChange): Promise<boolean> {
  return serial(async () => {
    if (generationOf(scope) !== generation) return false;
    try {
      const keys = parseBaseline(await getMeta(metaKey(scope)));
      for (const k of change.remove ?? []) keys.delete(k);
      for (const [k, v] of change.set ?? []) keys.set(k, v);
      await setMeta(metaKey(scope), JSON.stringify(Object.fromEntries(keys)));
      return true;
    } catch (err) {
      log.warn(`Baseline ${scope} not saved:`, err instanceof Error ? err.message : String(err));
      return false;
    }
  });
}

/** Raises the generation of the scopes (all when none given) and forgets their run chains. */
export function invalidateBaselines(scopes: readonly string[] = ALL_SCOPES): void {
  for (const s of scopes) {
    generations.set(s, generationOf(s) + 1);
    chains.delete(s);
  }
}
setBaselineInvalidator((scopes) => invalidateBaselines(scopes === "all" ? ALL_SCOPES : scopes));

export async function clearBaselines(userId: string, scopes: readonly Scope[] = ALL_SCOPES): Promise<void> {
  invalidateBaselines(scopes);
  await serial(async () => {
    for (const s of scopes) if (isAccountCurrent(userId)) await setMeta(metaKey(s), "{}");
  });
}

export async function forgetBaselineKeys(scope: Scope, keys: readonly string[]): Promise<void> {
  invalidateBaselines([scope]);
  await updateBaseline(scope, generationOf(scope), { remove: keys });
}

// ---------------------------------------------------------------- scope runs

const chains = new Map<string, Promise<unknown>>();
const CHAIN_WAIT_MS = 60_000;

/** Runs one full synchronisation of a scope after the previous one (or after 60 s of waiting). */
export function inScope<T>(scope: Scope, run: () => Promise<T>): Promise<T> {
  const previous = chains.get(scope) ?? Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((r) => (timer = setTimeout(r, CHAIN_WAIT_MS)));
  const next = Promise.race([previous.catch(() => {}), limit])
    .finally(() => clearTimeout(timer))
    .then(run);
  chains.set(
    scope,
    next.catch(() => {}),
  );
  return next;
}

/** Thrown at a currency check that failed: the run stops before its next write. */
export class StoppedRun extends Error {}

export function checkCurrent(userId: string, scope: Scope, generation: number): void {
  if (!isAccountCurrent(userId)) throw new StoppedRun(`${scope}: stopped before writing (account changed or signed out)`);
  if (generationOf(scope) !== generation)
    throw new StoppedRun(`${scope}: stopped before writing (local data cleared or forgotten meanwhile)`);
}

// ---------------------------------------------------------------- comparison

export interface KeyDiff {
  both: string[];
  toPush: string[];
  toPull: string[];
  /** On this device, deleted on another: delete locally. */
  removedInCloud: string[];
  /** In the cloud, deleted on this device: delete in the cloud. */
  removedLocally: string[];
  stale: string[];
}

/** The three-way comparison of the local keys, the cloud's and the baseline, with its two guards. */
export function diffKeys(
  local: ReadonlySet<string>,
  cloud: ReadonlySet<string>,
  baseline: ReadonlyMap<string, unknown>,
  what = "",
): KeyDiff {
  const d: KeyDiff = { both: [], toPush: [], toPull: [], removedInCloud: [], removedLocally: [], stale: [] };
  for (const k of local) {
    if (cloud.has(k)) d.both.push(k);
    else (baseline.has(k) ? d.removedInCloud : d.toPush).push(k);
  }
  for (const k of cloud) if (!local.has(k)) (baseline.has(k) ? d.removedLocally : d.toPull).push(k);
  for (const k of baseline.keys()) if (!local.has(k) && !cloud.has(k)) d.stale.push(k);
  guardRemovals(d, cloud.size, what);
  return d;
}

/** An empty cloud never erases more than 3 local items, and a device that lost most of its items never erases the cloud. */
export function guardRemovals(
  d: Pick<KeyDiff, "toPush" | "toPull" | "removedInCloud" | "removedLocally">,
  cloudSize: number,
  what = "",
): void {
  const label = what ? `${what} ` : "";
  if (cloudSize === 0 && d.removedInCloud.length > 3) {
    log.warn(`Cloud empty: ${d.removedInCloud.length} local ${label}removals skipped`);
    d.toPush.push(...d.removedInCloud.splice(0));
  }
  if (d.removedLocally.length > 3 && d.removedLocally.length > cloudSize / 2) {
    log.warn(`${d.removedLocally.length}/${cloudSize} cloud ${label}removals skipped (mass removal)`);
    d.toPull.push(...d.removedLocally.splice(0));
  }
}

// ---------------------------------------------------------------- paged read

export const PAGE = 1000;

/** All the user's rows of a hosted table, 1000 per request, ordered by the kind's key columns. */
export async function fetchAllRows<T>(kind: string, table: string, order: readonly string[], userId: string, columns = "*"): Promise<T[]> {
  const out: T[] = [];
  for (let from = 0; ; from += PAGE) {
    let query = hosted().from(table).select(columns).eq("user_id", userId);
    for (const col of order) query = query.order(col, { ascending: true });
    const { data, error } = (await query.range(from, from + PAGE - 1)) as Answer<T[]>;
    if (error) throw new Error(`Supabase fetch ${kind}: ${error.message}`);
    out.push(...(data ?? []));
    if (!data || data.length < PAGE) return out;
  }
}

/** Sends one request without waiting; a failure is logged and a size refusal noted; success runs the follow-up. */
export function fireAndForget(label: string, request: PromiseLike<Answer>, onSuccess?: () => unknown): void {
  Promise.resolve(request).then(
    ({ error }) => {
      if (!error) return void Promise.resolve(onSuccess?.()).catch(() => {});
      noteRefusal(error);
      log.warn(`Fire-and-forget ${label} failed:`, error.message);
    },
    (err) => log.warn(`Fire-and-forget ${label} failed:`, err),
  );
}
