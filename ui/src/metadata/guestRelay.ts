// The guest relay: a guest's own anonymous session of the hosted service,
// spent on the metadata relay within fixed budgets (25 calls a clock minute,
// 290 a UTC day, background work only below 232), and paused after the
// relay refuses a call. Offers `isGuestRelayAvailable`,
// `acquireGuestRelayToken`, `isGuestRelayBlocked`, `handleGuestRelayRefusal`,
// `guestRelayPausedUntil` and `hasGuestBackgroundBudget`. A missing token, a
// pause or a spent budget is never an error here: callers get null.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { hostedConfigured, storageKey } from "../accounts/hostedClient";
import { isGuestSpace } from "../accounts/LocalSpace";
import { HOSTED_ANON_KEY, HOSTED_URL } from "../config/appConfig";
import { createLogger } from "../lib/logger";

const log = createLogger("TMDB");

export const PAUSE_KEY = "zoq_guest_relay_pause";
export const DAY_KEY = "zoq_guest_relay_day";
export const CREATED_KEY = "zoq_guest_relay_created";

export const PER_MINUTE = 25;
export const PER_DAY = 290;
export const BACKGROUND_PER_DAY = Math.floor(PER_DAY * 0.8);
const SIGN_IN_GAP_MS = 10 * 60_000;
const SHORT_PAUSE_MS = 60_000;
const MAX_RETRY_AFTER_S = 3600;
const LONG_REASONS = new Set(["day", "address", "budget", "off"]);

// Local storage with a memory copy: a failed write is kept for this run.
const memory = new Map<string, string>();
function readRecord<T>(key: string): T | null {
  let text: string | null;
  try {
    text = localStorage.getItem(key);
  } catch {
    text = memory.get(key) ?? null;
  }
  if (text === null) text = memory.get(key) ?? null;
  if (text === null) return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}
function writeRecord(key: string, value: unknown): void {
  const text = JSON.stringify(value);
  memory.set(key, text);
  try {
    localStorage.setItem(key, text);
  } catch {
    // Kept in memory for the rest of the run.
  }
}

interface Pause {
  until: number;
  long: boolean;
}
const utcDay = (ms: number) => new Date(ms).toISOString().slice(0, 10);
const nextUtcMidnight = (ms: number) => {
  const d = new Date(ms);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() + 1);
};

function activePause(now = Date.now()): Pause | null {
  const p = readRecord<Pause>(PAUSE_KEY);
  return p && typeof p.until === "number" && p.until > now ? { until: p.until, long: p.long === true } : null;
}
function pause(ms: number, long: boolean): void {
  writeRecord(PAUSE_KEY, { until: Date.now() + ms, long });
}
function pauseUntil(until: number, long: boolean): void {
  writeRecord(PAUSE_KEY, { until, long });
}

function todayCount(now = Date.now()): number {
  const r = readRecord<{ day?: unknown; n?: unknown }>(DAY_KEY);
  return r && r.day === utcDay(now) && typeof r.n === "number" ? r.n : 0;
}

let lastTokenFailure = 0;
let windowStart = 0;
let windowCount = 0;
let tokenInFlight: Promise<string | null> | null = null;
let relay: SupabaseClient | null = null;

function relayClient(): SupabaseClient {
  relay ??= createClient(HOSTED_URL, HOSTED_ANON_KEY, {
    auth: { storageKey: `${storageKey()}-guest-relay`, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false },
  });
  return relay;
}

export function isGuestRelayAvailable(): boolean {
  if (!hostedConfigured() || !isGuestSpace()) return false;
  return !activePause()?.long && todayCount() < PER_DAY;
}

export function isGuestRelayBlocked(): boolean {
  return !isGuestSpace() || activePause() !== null;
}

export function guestRelayPausedUntil(): number | null {
  if (!isGuestSpace()) return null;
  const p = activePause();
  if (p?.long) return p.until;
  return todayCount() >= PER_DAY ? nextUtcMidnight(Date.now()) : null;
}

export function hasGuestBackgroundBudget(): boolean {
  return !isGuestSpace() || todayCount() < BACKGROUND_PER_DAY;
}

const mayTry = () => isGuestRelayAvailable() && activePause() === null && Date.now() - lastTokenFailure >= SIGN_IN_GAP_MS;

async function takeMinuteSlot(): Promise<boolean> {
  for (;;) {
    if (!mayTry()) return false;
    const now = Date.now();
    const start = now - (now % 60_000);
    if (start !== windowStart) {
      windowStart = start;
      windowCount = 0;
    }
    if (windowCount < PER_MINUTE) {
      windowCount += 1;
      return true;
    }
    await new Promise((r) => setTimeout(r, start + 60_000 - now));
  }
}

const nameOf = (err: unknown, fallback: string) => (err instanceof Error ? err.name : fallback);

async function fetchToken(): Promise<string | null> {
  const client = relayClient();
  try {
    const { data, error } = await client.auth.getSession();
    if (error) {
      lastTokenFailure = Date.now();
      log.warn("guest relay session unavailable:", error.name);
      return null;
    }
    if (data.session?.access_token) return data.session.access_token;
  } catch (err) {
    lastTokenFailure = Date.now();
    log.warn("guest relay session unavailable:", nameOf(err, "unknown"));
    return null;
  }
  const created = readRecord<number>(CREATED_KEY);
  const now = Date.now();
  if (typeof created === "number" && created <= now && now - created < SIGN_IN_GAP_MS) {
    lastTokenFailure = created;
    return null;
  }
  writeRecord(CREATED_KEY, now);
  try {
    const { data, error } = await client.auth.signInAnonymously();
    const token = data.session?.access_token;
    if (error || !token) {
      lastTokenFailure = Date.now();
      log.warn("guest relay sign-in failed:", error?.name ?? "no session");
      return null;
    }
    return token;
  } catch (err) {
    lastTokenFailure = Date.now();
    log.warn("guest relay sign-in failed:", nameOf(err, "unknown"));
    return null;
  }
}

/** An access token for one relay call, or null; counts the call against the day. */
export async function acquireGuestRelayToken(): Promise<string | null> {
  if (!mayTry() || !(await takeMinuteSlot())) return null;
  tokenInFlight ??= fetchToken().finally(() => (tokenInFlight = null));
  const token = await tokenInFlight;
  if (!token || !isGuestSpace()) return null;
  const n = todayCount();
  if (n >= PER_DAY) return null;
  writeRecord(DAY_KEY, { day: utcDay(Date.now()), n: n + 1 });
  return token;
}

/** The pause after the relay refused a guest call with this status. */
export async function handleGuestRelayRefusal(status: number, body: unknown, usedToken: string, retryAfter: string | null): Promise<void> {
  if (status === 503) return pause(SHORT_PAUSE_MS, false);
  if (status === 429) {
    const b = body && typeof body === "object" ? (body as { retry_at?: unknown; reason?: unknown }) : {};
    const reason = typeof b.reason === "string" ? b.reason : null;
    const long = reason !== null && LONG_REASONS.has(reason);
    const at = typeof b.retry_at === "string" ? Date.parse(b.retry_at) : NaN;
    if (Number.isFinite(at) && at > Date.now()) return pauseUntil(at, long);
    if (long) return pauseUntil(nextUtcMidnight(Date.now()), true);
    const seconds = Number(retryAfter);
    return pause(seconds > 0 ? Math.min(seconds, MAX_RETRY_AFTER_S) * 1000 : SHORT_PAUSE_MS, false);
  }
  if (status !== 401) return;
  try {
    const client = relayClient();
    const current = (await client.auth.getSession()).data.session?.access_token;
    if (!current) return pause(SIGN_IN_GAP_MS, false);
    if (current !== usedToken) return pause(SHORT_PAUSE_MS, false);
    const { data, error } = await client.auth.refreshSession();
    if (error?.name === "AuthRetryableFetchError") return pause(SHORT_PAUSE_MS, false);
    if (!error && data.session?.access_token) return pause(SHORT_PAUSE_MS, false);
    await client.auth.signOut({ scope: "local" });
    pause(SIGN_IN_GAP_MS, false);
  } catch {
    // A failed renewal leaves the pause as it is.
  }
}

/** Test seam: forgets the run state (the stored records stay). */
export function resetGuestRelayRun(): void {
  lastTokenFailure = 0;
  windowStart = 0;
  windowCount = 0;
  tokenInFlight = null;
  relay = null;
  memory.clear();
}
