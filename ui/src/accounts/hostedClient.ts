// The client of the hosted account service, built from configuration, with
// its fetch wrapped (outside in) by the refresh watch and the server clock.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { HOSTED_ANON_KEY, HOSTED_SERVICE, HOSTED_URL } from "../config/appConfig";
import { createLogger } from "../lib/logger";
import { captureWarning } from "../lib/reporting/errorReporting";
import { observeServerTime } from "../lib/serverClock";

const authLog = createLogger("auth");

export interface RenewalRefusal {
  status: number;
  code: string | null;
  definitive: boolean;
  at: number;
  sessionAgeHours?: number;
}

let lastRefusal: RenewalRefusal | null = null;
let renewalReported = false;
const RECENT_MS = 60_000;

export function recentRefusal(): RenewalRefusal | null {
  return lastRefusal && Date.now() - lastRefusal.at <= RECENT_MS ? lastRefusal : null;
}

export function storageKey(url = HOSTED_URL): string {
  try {
    return `sb-${new URL(url).hostname.split(".")[0]}-auth-token`;
  } catch {
    return "sb-zoq-auth-token";
  }
}

function decodeIat(token: string): number | null {
  const middle = token.split(".")[1];
  if (!middle) return null;
  const b64 = middle.replace(/-/g, "+").replace(/_/g, "/");
  const claims = JSON.parse(atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4))) as { iat?: unknown };
  return typeof claims.iat === "number" ? claims.iat : null;
}

/** Feeds the server clock from an answer; never fails the request. */
export function clockFetch(inner: typeof fetch): typeof fetch {
  return async (input, init) => {
    const response = await inner(input, init);
    try {
      const device = Date.now();
      const date = response.headers.get("date");
      if (date) observeServerTime(Date.parse(date) + 500, device, false);
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (response.ok && new URL(url).pathname.endsWith("/auth/v1/token")) {
        response
          .clone()
          .json()
          .then((body: { access_token?: string }) => {
            const iat = body.access_token ? decodeIat(body.access_token) : null;
            if (iat !== null) observeServerTime(iat * 1000 + 500, device, true);
          })
          .catch(() => {});
      }
    } catch {
      // The clock is best effort.
    }
    return response;
  };
}

function sessionAgeHours(): number | undefined {
  try {
    const text = localStorage.getItem(storageKey());
    if (!text) return undefined;
    const s = JSON.parse(text) as { expires_at?: unknown; expires_in?: unknown };
    if (typeof s.expires_at !== "number" || typeof s.expires_in !== "number") return undefined;
    return Math.max(0, Math.round((Date.now() / 1000 - (s.expires_at - s.expires_in)) / 3600));
  } catch {
    return undefined;
  }
}

/** Keeps the session through renewals answered without a clear refusal. */
export function refreshWatchFetch(inner: typeof fetch): typeof fetch {
  return async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!url.includes("/token?grant_type=refresh_token")) return inner(input, init);
    const response = await inner(input, init);
    if (response.ok) {
      lastRefusal = null;
      return response;
    }
    let code: string | null = null;
    try {
      const body = (await response.clone().json()) as { code?: unknown; error_code?: unknown };
      const c = body.code ?? body.error_code;
      code = typeof c === "string" ? c : null;
    } catch {
      code = null;
    }
    const status = response.status;
    const definitive = code !== null && [400, 401, 403, 404].includes(status);
    lastRefusal = { status, code, definitive, at: Date.now() };
    if (definitive) {
      lastRefusal.sessionAgeHours = sessionAgeHours();
      return response;
    }
    if (status < 500 && !renewalReported) {
      renewalReported = true;
      captureWarning("Renouvellement de session : réponse inattendue, session gardée", {
        auth_refresh_status: String(status),
        auth_refresh_code: code ?? "aucun",
      });
    }
    authLog.warn(
      `Renouvellement de session sans réponse claire (HTTP ${status}${code ? `, ${code}` : ""}) : session gardée, nouvel essai plus tard`,
    );
    throw new TypeError(`Renouvellement de session : réponse inattendue (HTTP ${status})`);
  };
}

let client: SupabaseClient | null = null;

/** Whether this build has an account service; without one only the guest mode is offered. */
export function hostedConfigured(): boolean {
  return HOSTED_SERVICE !== null;
}

export function hostedClient(): SupabaseClient {
  if (!client) {
    const base: typeof fetch = (input, init) => fetch(input, init);
    client = createClient(HOSTED_URL, HOSTED_ANON_KEY, {
      auth: { storageKey: storageKey(), persistSession: true, autoRefreshToken: true, detectSessionInUrl: true },
      global: { fetch: refreshWatchFetch(clockFetch(base)) },
    });
  }
  return client;
}
