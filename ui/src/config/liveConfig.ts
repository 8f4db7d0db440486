// Addresses of the live-TV page's outside sources, from the build
// configuration (VITE_ZOQ_* variables): the channel-logo repository's base
// (its files lie at <base>/countries/<country folder>/<logo name>.png) and the
// programme guide's XMLTV file (gzip-compressed). The product build gives
// both a public default (ui/vite.config.ts); a build given an empty value
// shows the providers' own icons, or has no guide download.
const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

const trimmed = (v: string | undefined): string => (v ?? "").trim().replace(/\/+$/, "");

/** The logo repository's base address, without a trailing "/"; empty when the build has none. */
export const PICON_REPOSITORY_BASE: string = trimmed(env.VITE_ZOQ_PICON_BASE);

/** The guide aggregator's XMLTV file; empty when the build has none. */
export const EPG_GUIDE_URL: string = (env.VITE_ZOQ_EPG_URL ?? "").trim();
