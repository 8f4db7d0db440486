// Scrubbing of error reports and breadcrumbs before they leave the page:
// provider hosts, credentials, tokens, ids, e-mail and private addresses are
// masked; the page's own and a few well-known hosts stay readable. Which
// hosts those are is configuration: createScrubber() takes them.
import { redactForLog } from "../redact";

/** The hosts and keys a scrubber knows. */
export interface ScrubRules {
  /** The shell's sub-host prefixes of localhost. */
  localSubhosts: readonly string[];
  /** Domains trusted with all their sub-domains. */
  trustedDomains: readonly string[];
  /** The shell's own asset scheme, whose local paths are kept. */
  assetScheme: string;
  /** Key prefixes of the hosted account service's secret and publishable keys. */
  serviceKeyPrefixes: readonly string[];
}

interface Rules {
  localHost: RegExp;
  trustedDomain: RegExp;
  assetScheme: string;
  serviceKey: RegExp;
}

const MAX_TEXT = 10000;
const MAX_DEPTH = 6;
const CUT = "[…]";
const PROVIDER = "[fournisseur]";

const PROVIDER_PATH_WORDS = new Set(["live", "movie", "series", "timeshift", "player_api.php", "get.php", "xmltv.php"]);
const SENSITIVE_KEYS = new Set([
  "authorization",
  "cookie",
  "set-cookie",
  "password",
  "passwd",
  "secret",
  "token",
  "access_token",
  "refresh_token",
  "apikey",
  "api_key",
  "x-api-key",
  "username",
]);
const SOURCE_EXTENSIONS = new Set(["js", "mjs", "cjs", "jsx", "ts", "tsx", "rs", "css", "html", "json", "map", "vue", "kt", "java"]);

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function compile(rules: ScrubRules): Rules {
  return {
    localHost: new RegExp(`^(?:(?:${rules.localSubhosts.map(escapeRe).join("|")})\\.)?localhost$`, "i"),
    trustedDomain: new RegExp(`(?:^|\\.)(?:${rules.trustedDomains.map(escapeRe).join("|")})$`, "i"),
    assetScheme: rules.assetScheme,
    serviceKey: new RegExp(`\\b(?:${rules.serviceKeyPrefixes.map(escapeRe).join("|")})[A-Za-z0-9_-]+`, "g"),
  };
}

function isBareLocal(host: string): boolean {
  return /^localhost$/i.test(host) || host === "127.0.0.1";
}

function isTrustedHost(r: Rules, host: string): boolean {
  const name = host.replace(/:\d+$/, "");
  return r.localHost.test(name) || name === "127.0.0.1" || r.trustedDomain.test(name);
}

const STOP = `\\s"'<>()\\[\\]`;
const ADDRESS = new RegExp(
  `([a-z][a-z0-9+.-]{0,15}):\\/\\/` +
    `([^${STOP}/?#@]{0,255}@)?` +
    `(\\[[0-9a-f:.%\\w]{1,64}\\](?::\\d+)?|[^${STOP}/?#]{0,256})` +
    `([^${STOP}?#]*)` +
    `(\\?[^${STOP}#]*)?` +
    `(#[^${STOP}]*)?`,
  "gi",
);

function rewriteAddress(
  r: Rules,
  scheme: string,
  user: string | undefined,
  hostPart: string,
  path: string,
  query?: string,
  fragment?: string,
): string {
  const authority = (user ?? "") + hostPart;
  const afterAt = authority.slice(authority.lastIndexOf("@") + 1);
  const host = afterAt.startsWith("[") ? afterAt.replace(/(\])(?::\d+)?$/, "$1") : afterAt.replace(/:\d*$/, "");
  const tail = query !== undefined || fragment !== undefined ? "?[…]" : "";
  if (isTrustedHost(r, host) && !isBareLocal(host)) return `${scheme}://${afterAt}${path}${tail}`;
  if (isBareLocal(host)) {
    const keep = scheme.toLowerCase() === r.assetScheme && /^localhost$/i.test(host);
    return `${scheme}://${afterAt}${keep || path.length <= 1 ? path : "/…"}${tail}`;
  }
  // The shell's own page origin (zoq://app) keeps its path.
  if (scheme.toLowerCase() === r.assetScheme && host.toLowerCase() === "app") return `${scheme}://${afterAt}${path}${tail}`;
  const segments = path.split("/").filter((s) => s !== "");
  const first = segments[0] ?? "";
  let out = `${scheme}://${PROVIDER}`;
  let kept = "";
  if (first && PROVIDER_PATH_WORDS.has(first.toLowerCase())) {
    kept = `/${first}`;
    out += kept;
  }
  if (path.length > kept.length && path !== "/") out += "/…";
  return out + tail;
}

const SECRET_PARAM = /\b(access_token|refresh_token|provider_token|apikey|api_key|token|password|username)=[^&\s"'#]+/gi;
const SECRET_KEY = /(["']?)\b(password|passwd|secret|api_key|api-key|apikey|x-api-key)\1(\s*:\s*)(["']?)[^\s"',}&]+\4/gi;

function scrubText(r: Rules, input: string): string {
  let text = input.length > MAX_TEXT ? input.slice(0, MAX_TEXT) + CUT : input;
  if (/%3A%2F%2F/i.test(text) || /:\\\/\\\//.test(text)) {
    text = text
      .replace(/\\\//g, "/")
      .replace(/%3A%2F%2F/gi, "://")
      .replace(/%2F/gi, "/")
      .replace(/%3F/gi, "?")
      .replace(/%26/gi, "&")
      .replace(/%3D/gi, "=")
      .replace(/%40/gi, "@");
  }
  text = redactForLog(text);
  text = text.replace(ADDRESS, (_m, scheme, user, host, path, query, fragment) =>
    rewriteAddress(r, scheme, user, host, path ?? "", query, fragment),
  );
  text = text.replace(/\b(host(?:name)?\s*[:=]?\s*)([a-z0-9-]{1,63}(?:\.[a-z0-9-]{1,63}){1,10})\b/gi, (m, prefix: string, host: string) =>
    isTrustedHost(r, host) ? m : prefix + PROVIDER,
  );
  text = text.replace(/(?<![\w./:-])((?:[a-z0-9-]{1,63}\.){1,11}([a-z]{2,24})):(\d{1,5})\b/gi, (m, host: string, last: string) =>
    SOURCE_EXTENSIONS.has(last.toLowerCase()) || isTrustedHost(r, host) ? m : PROVIDER,
  );
  text = text.replace(/\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{2,}(?:\.[A-Za-z0-9_-]*)?/g, "[jeton]");
  text = text.replace(r.serviceKey, "[clé]");
  text = text.replace(/\b(Bearer|Basic|Token)\s+[\w.~+/=-]+/gi, "$1 [jeton]");
  text = text.replace(SECRET_PARAM, "$1=[…]");
  text = text.replace(SECRET_KEY, "$1$2$1$3$4[…]$4");
  text = text.replace(/\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, "[id]");
  text = text.replace(/[A-Za-z0-9_.+-]{1,64}@(?:[A-Za-z0-9-]{1,63}\.){1,9}[A-Za-z]{2,24}\b/g, "[e-mail]");
  text = text.replace(/(?<![\w./])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::\d{1,5})?\b/g, (m, a, b, c, d) =>
    [a, b, c, d].some((n) => Number(n) > 255) || Number(a) === 127 ? m : "[ip]",
  );
  return text;
}

function scrubValue(r: Rules, value: unknown, depth = 0): unknown {
  if (typeof value === "string") return scrubText(r, value);
  if (value === null || typeof value !== "object") return value;
  if (depth >= MAX_DEPTH) return CUT;
  if (value instanceof Error) return `${value.name}: ${scrubText(r, value.message)}`;
  if (Array.isArray(value)) return value.map((v) => scrubValue(r, v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) {
    out[k] = SENSITIVE_KEYS.has(k.toLowerCase()) ? "[Filtered]" : scrubValue(r, v, depth + 1);
  }
  return out;
}

interface Crumb {
  message?: string;
  data?: unknown;
}

function scrubCrumb<T extends Crumb>(r: Rules, crumb: T): T {
  if (typeof crumb.message === "string") crumb.message = scrubText(r, crumb.message);
  if (crumb.data !== undefined) crumb.data = scrubValue(r, crumb.data) as T["data"];
  return crumb;
}

/* eslint-disable @typescript-eslint/no-explicit-any */
function scrubEvent<T extends Record<string, any>>(r: Rules, event: T): T {
  const e = event as Record<string, any>;
  delete e.user;
  if (typeof e.message === "string") e.message = scrubText(r, e.message);
  if (e.logentry) {
    if (typeof e.logentry.message === "string") e.logentry.message = scrubText(r, e.logentry.message);
    if (e.logentry.params !== undefined) e.logentry.params = scrubValue(r, e.logentry.params);
  }
  if (typeof e.transaction === "string") e.transaction = scrubText(r, e.transaction);
  for (const ex of e.exception?.values ?? []) {
    if (typeof ex.value === "string") ex.value = scrubText(r, ex.value);
    if (ex.mechanism?.data !== undefined) ex.mechanism.data = scrubValue(r, ex.mechanism.data);
    for (const frame of ex.stacktrace?.frames ?? []) {
      if (typeof frame.filename === "string") frame.filename = scrubText(r, frame.filename);
      if (typeof frame.abs_path === "string") frame.abs_path = scrubText(r, frame.abs_path);
    }
  }
  if (Array.isArray(e.fingerprint)) e.fingerprint = e.fingerprint.map((f: unknown) => (typeof f === "string" ? scrubText(r, f) : f));
  for (const key of ["extra", "contexts", "tags", "spans"]) {
    if (e[key] !== undefined) e[key] = scrubValue(r, e[key]);
  }
  if (Array.isArray(e.breadcrumbs)) e.breadcrumbs = e.breadcrumbs.map((b: Crumb) => scrubCrumb(r, b));
  if (e.request) {
    const request: Record<string, any> = {};
    if (typeof e.request.url === "string") request.url = scrubText(r, e.request.url);
    const agent = e.request.headers?.["User-Agent"];
    if (agent !== undefined) request.headers = { "User-Agent": agent };
    e.request = request;
  }
  return event;
}

/** Scrubs reports with the given rules. */
export interface Scrubber {
  isTrustedHost(host: string): boolean;
  scrubReportText(input: string): string;
  scrubReportValue(value: unknown): unknown;
  scrubBreadcrumb<T extends Crumb>(crumb: T): T;
  scrubReportEvent<T extends Record<string, any>>(event: T): T;
}

export function createScrubber(rules: ScrubRules): Scrubber {
  const r = compile(rules);
  return {
    isTrustedHost: (host) => isTrustedHost(r, host),
    scrubReportText: (input) => scrubText(r, input),
    scrubReportValue: (value) => scrubValue(r, value),
    scrubBreadcrumb: (crumb) => scrubCrumb(r, crumb),
    scrubReportEvent: (event) => scrubEvent(r, event),
  };
}
