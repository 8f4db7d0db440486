// The preference store: `user_preferences` of the space's database with a
// memory copy for synchronous reads (preferencesStore, which views read with
// useStore), and the hand-off of each change to the hosted tables.
// The interface language (the default of the language preference, and the
// language of the carousel and genre names) is the text system's: i18n/
// initialises this same i18next instance.
import i18n from "i18next";
import { getDatabase, getMeta } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { serverNow } from "../lib/serverClock";
import { sha256Hex } from "../lib/sha256";
import { cloud } from "./cloudWrites";
import { createStore } from "./store";

const log = createLogger("Preferences");

/** The preferences of the open space by key. */
export const preferencesStore = createStore<ReadonlyMap<string, string>>(new Map());

let initialised = false;
let resetCount = 0;
let deviceProviderHash: string | null = null;
let initRun: Promise<void> | null = null;

export async function initPreferences(): Promise<void> {
  if (initialised) return;
  if (initRun) return initRun;
  const run = (async () => {
    const startCount = resetCount;
    const loaded = new Map<string, string>();
    try {
      const db = await getDatabase();
      const rows = await db.select<{ key: string; value: string }>("SELECT key, value FROM user_preferences");
      for (const row of rows) loaded.set(row.key, row.value);
    } catch (err) {
      log.error("Failed to load from SQLite:", err);
    }
    if (startCount !== resetCount) return;
    let hash: string | null = null;
    try {
      const provider = await getMeta("lastProvider");
      if (provider !== null) hash = await sha256Hex(provider);
    } catch (err) {
      log.warn("Fournisseur de l'appareil illisible :", err);
    }
    if (startCount !== resetCount) return;
    if (!loaded.has("language")) {
      const code = (i18n.resolvedLanguage || (typeof navigator !== "undefined" ? navigator.language : "") || "").slice(0, 2).toLowerCase();
      const language = code === "fr" || code === "en" ? code : "en";
      try {
        const db = await getDatabase();
        await db.execute("INSERT INTO user_preferences (key, value, updated_at) VALUES (?, ?, 0) ON CONFLICT(key) DO NOTHING", [
          "language",
          language,
        ]);
      } catch (err) {
        log.error('Failed to save "language":', err);
      }
      if (startCount !== resetCount) return;
      loaded.set("language", language);
    }
    deviceProviderHash = hash;
    initialised = true;
    preferencesStore.setState(loaded);
  })();
  initRun = run;
  try {
    await run;
  } finally {
    if (initRun === run) initRun = null;
  }
}

export function resetPreferences(): void {
  initialised = false;
  deviceProviderHash = null;
  initRun = null;
  resetCount += 1;
  preferencesStore.setState(new Map());
}

export async function reloadPreferences(): Promise<void> {
  try {
    const db = await getDatabase();
    const rows = await db.select<{ key: string; value: string }>("SELECT key, value FROM user_preferences");
    preferencesStore.setState(new Map(rows.map((row) => [row.key, row.value])));
  } catch (err) {
    log.error("Failed to refresh cache:", err);
  }
}

export function getPreference(key: string): string | null {
  return preferencesStore.getState().get(key) ?? null;
}

export async function setPreference(key: string, value: string): Promise<void> {
  const updatedAt = serverNow();
  try {
    const db = await getDatabase();
    await db.execute(
      "INSERT INTO user_preferences (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      [key, value, updatedAt],
    );
  } catch (err) {
    log.error(`Failed to save "${key}":`, err);
    return;
  }
  preferencesStore.setState((values) => new Map(values).set(key, value));
  cloud().preference(key, value, updatedAt);
}

// Readers of the keys, each with its rule and default.
const text = (key: string, fallback: string) => () => getPreference(key) ?? fallback;
const onlyTrue = (key: string) => () => getPreference(key) === "true";
const unlessFalse = (key: string) => () => getPreference(key) !== "false";
const positive = (key: string, fallback: number) => () => {
  const n = Number(getPreference(key));
  return Number.isFinite(n) && n !== 0 && getPreference(key) !== null ? n : fallback;
};
function jsonList(key: string, fallback: number[] | string[]): () => Array<number | string> {
  return () => {
    const raw = getPreference(key);
    if (raw === null) return [...fallback];
    try {
      const parsed = JSON.parse(raw);
      if (Array.isArray(parsed)) return parsed;
    } catch {
      // Falls through to the logged default.
    }
    log.error("Corrupted JSON in SQLite, using default:", raw);
    return [...fallback];
  };
}

export const getHomePage = text("home_page", "dashboard");
export const getLanguage = (): "fr" | "en" => (getPreference("language") === "fr" ? "fr" : "en");
export const getBingeMode = onlyTrue("binge_mode");
export const getBingeCountdown = positive("binge_countdown", 15);
export const getGeekStatsEnabled = unlessFalse("geek_stats_enabled");
export const getTmdbTitleSearch = unlessFalse("tmdb_title_search");
export const getDnsProvider = text("dns_provider", "cloudflare");
export const getDashboardDefaultMode = text("dashboard_default_mode", "suggestions");
export const getSubtitleScale = positive("subtitle_scale", 1);
export const getEpgEnabled = onlyTrue("epg_enabled");
export const getEpgWifiOnly = unlessFalse("epg_wifi_only");
export const getDisabledCarousels = jsonList("disabled_carousels", []) as () => string[];
export const getEnabledGenres = jsonList("enabled_genres", [28, 35]) as () => number[];
export const getFilterExoticScripts = unlessFalse("filter_exotic_scripts");

export const setHomePage = (v: string) => setPreference("home_page", v);
export const setLanguagePreference = (v: "fr" | "en") => setPreference("language", v);
export const setBingeMode = (v: boolean) => setPreference("binge_mode", String(v));
export const setBingeCountdown = (v: number) => setPreference("binge_countdown", String(v));
export const setGeekStatsEnabled = (v: boolean) => setPreference("geek_stats_enabled", String(v));
export const setTmdbTitleSearch = (v: boolean) => setPreference("tmdb_title_search", String(v));
export const setDnsProvider = (v: string) => setPreference("dns_provider", v);
export const setDashboardDefaultMode = (v: string) => setPreference("dashboard_default_mode", v);
export const setSubtitleScale = (v: number) => setPreference("subtitle_scale", String(v));
export const setEpgEnabled = (v: boolean) => setPreference("epg_enabled", String(v));
export const setEpgWifiOnly = (v: boolean) => setPreference("epg_wifi_only", String(v));
export const setFilterExoticScripts = (v: boolean) => setPreference("filter_exotic_scripts", String(v));

// Provider hash of the device's provider.
export const hashProviderAddress = (address: string): Promise<string> => sha256Hex(address);

export function getProviderHash(): string | null {
  return deviceProviderHash ?? getPreference("last_provider_hash");
}

export function getDeviceProviderHash(): string | null {
  return deviceProviderHash;
}

export async function setLastProviderHash(address: string): Promise<void> {
  const hash = await hashProviderAddress(address);
  deviceProviderHash = hash;
  await setPreference("last_provider_hash", hash);
}

// Dashboard carousels and genres.
export const DASHBOARD_CAROUSELS: ReadonlyArray<{ id: string; fr: string; en: string; removable: boolean }> = [
  { id: "popular", fr: "Films Populaires", en: "Popular Movies", removable: true },
  { id: "continue", fr: "Reprendre la lecture", en: "Continue Watching", removable: true },
  { id: "nowPlaying", fr: "Films Récents", en: "Recent Movies", removable: true },
  { id: "onTheAir", fr: "Séries Récentes", en: "Recent Series", removable: true },
  { id: "watchlist", fr: "Ma Liste", en: "My List", removable: true },
  { id: "topRated", fr: "Top Films", en: "Top Rated", removable: true },
  { id: "trending", fr: "Tendances Actuelles", en: "Trending Now", removable: true },
  { id: "thisWeekMovies", fr: "Nouveautés Films", en: "New Movies This Week", removable: true },
  { id: "thisWeekSeries", fr: "Nouveautés Séries", en: "New Series This Week", removable: true },
];

export const TMDB_GENRES: ReadonlyArray<{ id: number; fr: string; en: string }> = [
  { id: 28, fr: "Action", en: "Action" },
  { id: 12, fr: "Aventure", en: "Adventure" },
  { id: 16, fr: "Animation", en: "Animation" },
  { id: 35, fr: "Comédie", en: "Comedy" },
  { id: 80, fr: "Crime", en: "Crime" },
  { id: 99, fr: "Documentaire", en: "Documentary" },
  { id: 18, fr: "Drame", en: "Drama" },
  { id: 10751, fr: "Famille", en: "Family" },
  { id: 14, fr: "Fantastique", en: "Fantasy" },
  { id: 36, fr: "Histoire", en: "History" },
  { id: 27, fr: "Horreur", en: "Horror" },
  { id: 10402, fr: "Musique", en: "Music" },
  { id: 9648, fr: "Mystère", en: "Mystery" },
  { id: 10749, fr: "Romance", en: "Romance" },
  { id: 878, fr: "Science-Fiction", en: "Science Fiction" },
  { id: 53, fr: "Thriller", en: "Thriller" },
  { id: 10752, fr: "Guerre", en: "War" },
  { id: 37, fr: "Western", en: "Western" },
];

const english = () => !(i18n.resolvedLanguage ?? "").toLowerCase().startsWith("fr");

export function carouselLabel(id: string): string {
  const c = DASHBOARD_CAROUSELS.find((x) => x.id === id);
  return c ? (english() ? c.en : c.fr) : id;
}

export function genreName(id: number): string {
  const g = TMDB_GENRES.find((x) => x.id === id);
  return g ? (english() ? g.en : g.fr) : `Genre ${id}`;
}

export interface CarouselPreferences {
  disabledCarousels: string[];
  enabledGenres: number[];
  filterExoticScripts: boolean;
}

export function getCarouselPreferences(): CarouselPreferences {
  return { disabledCarousels: getDisabledCarousels(), enabledGenres: getEnabledGenres(), filterExoticScripts: getFilterExoticScripts() };
}

export async function saveCarouselPreferences(p: CarouselPreferences): Promise<void> {
  await setPreference("disabled_carousels", JSON.stringify(p.disabledCarousels));
  await setPreference("enabled_genres", JSON.stringify(p.enabledGenres));
  await setPreference("filter_exotic_scripts", String(p.filterExoticScripts));
}

export const isCarouselEnabled = (id: string): boolean => !getDisabledCarousels().includes(id);

export async function toggleCarousel(id: string): Promise<void> {
  if (!DASHBOARD_CAROUSELS.some((c) => c.id === id && c.removable)) return;
  const p = getCarouselPreferences();
  p.disabledCarousels = p.disabledCarousels.includes(id) ? p.disabledCarousels.filter((x) => x !== id) : [...p.disabledCarousels, id];
  await saveCarouselPreferences(p);
}

export const isGenreEnabled = (id: number): boolean => getEnabledGenres().includes(id);

export async function toggleGenre(id: number): Promise<void> {
  const p = getCarouselPreferences();
  p.enabledGenres = p.enabledGenres.includes(id) ? p.enabledGenres.filter((x) => x !== id) : [...p.enabledGenres, id];
  await saveCarouselPreferences(p);
}

// Catalogue rules kept with the preferences.
const EXOTIC =
  /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF\u0590-\u05FF\u0900-\u097F\u0980-\u09FF\u4E00-\u9FFF\u3000-\u303F\u3400-\u4DBF\u0E00-\u0E7F]/;

export function isExoticTitle(name: string, filter: boolean): boolean {
  return filter && EXOTIC.test(name);
}

export function estimateUniqueTitles(unique: number, linked: number, entries: number): number {
  return entries > 0 && 2 * linked >= entries ? unique + Math.max(0, entries - linked) : 0;
}
