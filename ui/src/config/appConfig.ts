// Values of the application configuration that the page needs. The error
// reporting address and the trusted hosts are build configuration
// (VITE_ZOQ_* variables); with no reporting address set nothing is sent.
import { createLogger } from "../lib/logger";

export const APP_VERSION = "0.9.0";
export const RELEASE = `zoq-player@${APP_VERSION}`;

const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

/** Error-reporting DSN; empty means reporting stays off. */
export const ERROR_REPORTING_DSN: string = env.VITE_ZOQ_SENTRY_DSN ?? "";

function list(value: string | undefined, fallback: string[]): string[] {
  return value
    ? value
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean)
    : fallback;
}

/** The shell's sub-host prefixes of localhost: assets, IPC, asset protocol. */
export const LOCAL_SUBHOSTS = list(env.VITE_ZOQ_LOCAL_SUBHOSTS, ["zoq", "ipc", "asset"]);

/** Domains trusted with all their sub-domains. */
export const TRUSTED_DOMAINS = list(env.VITE_ZOQ_TRUSTED_DOMAINS, [
  "themoviedb.org",
  "tmdb.org",
  "supabase.co",
  "zoqplayer.app",
  "github.com",
  "githubusercontent.com",
]);

/** The shell's own asset scheme, whose local paths are kept in reports. */
export const ASSET_SCHEME = "zoq";

/** Key prefixes of the hosted account service's secret and publishable keys. */
export const SERVICE_KEY_PREFIXES = ["sb_secret_", "sb_publishable_"];

/** What error reports keep readable (lib/reporting/scrub.ts). */
export const REPORT_SCRUB_RULES = {
  localSubhosts: LOCAL_SUBHOSTS,
  trustedDomains: TRUSTED_DOMAINS,
  assetScheme: ASSET_SCHEME,
  serviceKeyPrefixes: SERVICE_KEY_PREFIXES,
};

/** The hosted account service a build was given: its address and publishable key. */
export interface HostedService {
  url: string;
  anonKey: string;
}

/**
 * The hosted account service from the build's two values, or null when the
 * build has none: a value left empty or blank, or an address that is not an
 * http(s) address (the client would refuse it at the first call), leaves the
 * build without accounts, and the sign-in page then offers only the guest mode.
 */
export function hostedServiceOf(url: string | undefined, anonKey: string | undefined): HostedService | null {
  const address = url?.trim() ?? "";
  const key = anonKey?.trim() ?? "";
  if (address === "" || key === "") return null;
  let protocol: string;
  try {
    protocol = new URL(address).protocol;
  } catch {
    return null;
  }
  return protocol === "https:" || protocol === "http:" ? { url: address, anonKey: key } : null;
}

export const HOSTED_SERVICE = hostedServiceOf(env.VITE_ZOQ_SUPABASE_URL, env.VITE_ZOQ_SUPABASE_ANON_KEY);
if (!HOSTED_SERVICE && env.VITE_ZOQ_SUPABASE_URL?.trim() && env.VITE_ZOQ_SUPABASE_ANON_KEY?.trim())
  createLogger("Config").warn("Adresse du service de comptes invalide, seul le mode invité est proposé :", env.VITE_ZOQ_SUPABASE_URL);
export const HOSTED_URL: string = HOSTED_SERVICE?.url ?? "";
export const HOSTED_ANON_KEY: string = HOSTED_SERVICE?.anonKey ?? "";

/** The maker's web site (terms, privacy, password reset page). */
export const SITE_URL: string = env.VITE_ZOQ_SITE_URL ?? "https://zoqplayer.app";
