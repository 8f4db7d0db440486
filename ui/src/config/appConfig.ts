// Values of the application configuration that the page needs. The error
// reporting address and the trusted hosts are build configuration
// (VITE_ZOQ_* variables); with no reporting address set nothing is sent.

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

/** The hosted account service: its address and publishable key are build configuration. */
export const HOSTED_URL: string = env.VITE_ZOQ_SUPABASE_URL ?? "";
export const HOSTED_ANON_KEY: string = env.VITE_ZOQ_SUPABASE_ANON_KEY ?? "";

/** The maker's web site (terms, privacy, password reset page). */
export const SITE_URL: string = env.VITE_ZOQ_SITE_URL ?? "https://zoqplayer.app";
