// Channel logos from the public logo repository. A channel name gives a slug
// and a country; the slug, an alias or the slug with its country suffix is
// looked up in the list of the repository's logo names (the picon index, a
// page module loaded on first need), so that no request is ever made for a
// logo the repository lacks. Answers, misses included, are cached per slug for
// 7 days in memory and in the account database.
import { PICON_REPOSITORY_BASE } from "../config/liveConfig";
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";

const log = createLogger("Picon");
const cacheLog = createLogger("PiconCache");

export const PICON_CACHE_TTL_MS = 7 * 24 * 3600 * 1000;
const MISS = "none";

const QUALITY_WORDS = /(?<![\p{L}\p{N}])(?:4k|uhd|fhd|hd|sd|hevc|h265|h.265|h264|h.264|ultra)(?![\p{L}\p{N}])/gu;

/**
 * The slug of a channel name. Accents are folded first (NFD, combining marks
 * dropped) so that "L'Équipe" gives "lequipe" rather than losing its letters
 * to the final a-z filter.
 */
export function channelSlug(name: string): string {
  if (!name) return "";
  return name
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLowerCase()
    .replace(/\[[^\]]*\]/g, "")
    .replace(QUALITY_WORDS, "")
    .replace(/&/g, "-and-")
    .replace(/\+/g, "-plus-")
    .replace(/['"]/g, "")
    .replace(/\./g, "-")
    .replace(/[:!?]/g, "")
    .replace(/[\s_]+/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-|-$/g, "")
    .replace(/[^a-z0-9-]/g, "");
}

export const COUNTRY_FOLDERS: Readonly<Record<string, string>> = {
  fr: "france",
  us: "united-states",
  uk: "united-kingdom",
  gb: "united-kingdom",
  de: "germany",
  es: "spain",
  it: "italy",
  pt: "portugal",
  be: "belgium",
  ch: "switzerland",
  ca: "canada",
  au: "australia",
  nl: "netherlands",
  at: "austria",
  pl: "poland",
  br: "brazil",
  mx: "mexico",
  ar: "argentina",
  tr: "turkey",
  ru: "russia",
  in: "india",
  jp: "japan",
  kr: "south-korea",
  cn: "china",
  international: "international",
};

export const countryFolder = (code: string): string => COUNTRY_FOLDERS[code] ?? "international";

// Words that name a country, tried in this order; the first group with a match wins.
const COUNTRY_WORDS: ReadonlyArray<[string, readonly string[]]> = [
  ["fr", ["france", "french", "fr"]],
  ["us", ["usa", "america", "american", "us"]],
  ["uk", ["uk", "british", "england", "bbc", "itv", "sky"]],
  ["de", ["germany", "german", "de", "art", "arte"]],
  ["es", ["spain", "spanish", "es"]],
  ["it", ["italy", "italian", "it", "rai"]],
  ["pt", ["portugal", "portuguese", "pt"]],
  ["be", ["belgium", "belgian", "be", "rtbf"]],
];
const COUNTRY_RES = COUNTRY_WORDS.map(([code, words]) => [code, new RegExp(`\\b(?:${words.join("|")})\\b`)] as const);

/** The country code of a channel name: a bracketed known code, else the first matching word group, else "fr". */
export function channelCountry(name: string): string {
  const lower = name.toLowerCase();
  for (const m of lower.matchAll(/\[([a-z]{2})\]/g)) if (m[1] in COUNTRY_FOLDERS) return m[1];
  for (const [code, re] of COUNTRY_RES) if (re.test(lower)) return code;
  return "fr";
}

const FRENCH_ALIASES = [
  "tf1", "france-2", "france-3", "france-4", "france-5", "m6", "arte", "c8", "w9", "tmc", "tfx", "nrj12", "nrj-12", "lcp",
  "bfmtv", "bfm-tv", "cnews", "cstar", "gulli", "tf1-series-films", "lequipe", "l-equipe", "6ter", "rmcstory", "rmc-story",
  "rmcdecouverte", "rmc-decouverte", "cherie25", "cherie-25", "lci", "franceinfo", "france-info", "paris-premiere", "canal-plus",
  "canal", "canal-plus-cinema", "canal-plus-sport", "canal-plus-series", "canal-plus-docs", "canal-plus-kids",
  "canal-plus-grand-ecran", "bein-sports-1", "bein-sports-2", "bein-sports-3", "rmc-sport-1", "rmc-sport-2", "ocs-max",
  "ocs-city", "ocs-choc", "ocs-geants",
]; // prettier-ignore
const BELGIAN_ALIASES = ["rtbf-la-une", "rtbf-la-deux", "rtl-tvi", "club-rtl", "plug-rtl"];

/** Slugs whose logo has a known path "<country folder>/<logo name>". */
export const PICON_ALIASES: Readonly<Record<string, string>> = {
  ...Object.fromEntries(FRENCH_ALIASES.map((k) => [k, `france/${k}-fr`])),
  ...Object.fromEntries(BELGIAN_ALIASES.map((k) => [k, `belgium/${k}-be`])),
  "la-une": "belgium/rtbf-la-une-be",
  "la-deux": "belgium/rtbf-la-deux-be",
  nrj12: "france/nrj-12-fr",
  bfmtv: "france/bfm-tv-fr",
  "l-equipe": "france/lequipe-fr",
  rmcstory: "france/rmc-story-fr",
  rmcdecouverte: "france/rmc-decouverte-fr",
  cherie25: "france/cherie-25-fr",
  "france-info": "france/franceinfo-fr",
  canal: "france/canal-plus-fr",
};

/** The logo name with its country suffix. */
export function logoNameWithCountry(slug: string, code: string): string {
  return slug.endsWith(`-${code}`) ? slug : `${slug}-${code}`;
}

/** The logo address of a channel name in the index, or null: an alias, then the name with its country, then the bare slug. */
export function lookupPicon(name: string, index: ReadonlySet<string>, base: string = repositoryBase): string | null {
  if (!base) return null;
  const slug = channelSlug(name);
  if (!slug) return null;
  const alias = PICON_ALIASES[slug];
  if (alias && index.has(alias.slice(alias.lastIndexOf("/") + 1))) return `${base}/countries/${alias}.png`;
  const code = channelCountry(name);
  const withCountry = logoNameWithCountry(slug, code);
  if (index.has(withCountry)) return `${base}/countries/${countryFolder(code)}/${withCountry}.png`;
  if (slug !== withCountry && index.has(slug)) return `${base}/countries/${countryFolder(code)}/${slug}.png`;
  return null;
}

// ---- the index, loaded once on first need ----

let repositoryBase = PICON_REPOSITORY_BASE;

type IndexLoader = () => Promise<readonly string[]>;
const defaultLoader: IndexLoader = () => import("./piconIndex.json").then((m) => m.default as string[]);
let loader: IndexLoader = defaultLoader;
let index: ReadonlySet<string> | null = null;
let loading: Promise<ReadonlySet<string>> | null = null;

function loadIndex(): Promise<ReadonlySet<string>> {
  if (index) return Promise.resolve(index);
  loading ??= loader().then(
    (names) => (index = new Set(names)),
    (err) => {
      loading = null; // a failed load is forgotten: the next need tries again
      throw err;
    },
  );
  return loading;
}

// ---- the cache (memory, then picon_cache) ----

interface CacheEntry {
  url: string;
  at: number;
}
const cache = new Map<string, CacheEntry>();

function cached(slug: string, now = Date.now()): CacheEntry | undefined {
  const e = cache.get(slug);
  return e && now - e.at < PICON_CACHE_TTL_MS ? e : undefined;
}

function remember(slug: string, url: string | null): void {
  const entry = { url: url ?? MISS, at: Date.now() };
  cache.set(slug, entry);
  void persist(slug, url, entry.at);
}

async function persist(slug: string, url: string | null, at: number): Promise<void> {
  try {
    const db = await getDatabase();
    await db.execute(
      "INSERT INTO picon_cache (channel_key, url, updated_at) VALUES (?, ?, ?) " +
        "ON CONFLICT(channel_key) DO UPDATE SET url = excluded.url, updated_at = excluded.updated_at",
      [slug, url, at],
    );
  } catch (err) {
    cacheLog.warn("SQLite persist failed:", err);
  }
}

/** Drops the stored answers older than 7 days and loads the others into memory. */
export async function initPiconCache(): Promise<void> {
  try {
    const db = await getDatabase();
    const cutoff = Date.now() - PICON_CACHE_TTL_MS;
    await db.execute("DELETE FROM picon_cache WHERE updated_at < ?", [cutoff]);
    const rows = await db.select<{ channel_key: string; url: string | null; updated_at: number }>(
      "SELECT channel_key, url, updated_at FROM picon_cache",
    );
    cache.clear();
    for (const r of rows) cache.set(r.channel_key, { url: r.url ?? MISS, at: Number(r.updated_at) });
  } catch (err) {
    cacheLog.warn("Init failed:", err);
  }
}

const iconOrNull = (icon: string | null | undefined): string | null => icon || null;
const answer = (e: CacheEntry, icon: string | null | undefined) => (e.url === MISS ? iconOrNull(icon) : e.url);

function lookupAndRemember(slug: string, name: string, set: ReadonlySet<string>, icon: string | null | undefined): string | null {
  // Without a repository nothing was looked up: no miss is noted, so that a
  // build given a repository later still finds the logos of these channels.
  if (!repositoryBase) return iconOrNull(icon);
  const url = lookupPicon(name, set);
  remember(slug, url);
  return url ?? iconOrNull(icon);
}

/** The address to show for a channel: its repository logo, else the provider icon, else null. */
export async function resolvePicon(name: string, providerIcon?: string | null): Promise<string | null> {
  const slug = channelSlug(name ?? "");
  if (!slug) return iconOrNull(providerIcon);
  const hit = cached(slug);
  if (hit) return answer(hit, providerIcon);
  let set: ReadonlySet<string>;
  try {
    set = await loadIndex();
  } catch (err) {
    log.warn("Index indisponible :", err);
    return iconOrNull(providerIcon);
  }
  return lookupAndRemember(slug, name, set, providerIcon);
}

/** As resolvePicon without waiting: pending (and the load started) while the index is not loaded. */
export function peekPicon(name: string, providerIcon?: string | null): { url: string | null; isPending: boolean } {
  const slug = channelSlug(name ?? "");
  if (!slug) return { url: iconOrNull(providerIcon), isPending: false };
  const hit = cached(slug);
  if (hit) return { url: answer(hit, providerIcon), isPending: false };
  if (!index) {
    loadIndex().catch(() => {});
    return { url: null, isPending: true };
  }
  return { url: lookupAndRemember(slug, name, index, providerIcon), isPending: false };
}

/** Test hook: another index loader and repository base, and a cold cache. */
export function resetPiconsForTest(next: IndexLoader = defaultLoader, base = PICON_REPOSITORY_BASE): void {
  loader = next;
  repositoryBase = base;
  index = null;
  loading = null;
  cache.clear();
}
