// Provider titles turned into metadata searches, and the strict comparison
// of search candidates: `normalizeTitle`, `yearOfDate`, `parseCatalogTitle`
// (query, optional year, and the title-with-year variant), `splitTitleSubtitle`,
// `pickTmdbCandidate` (a metadata id only when the match is unambiguous, else
// 0) and `isSameTitle` (whether a renamed row still names the same title).

export interface ParsedTitle {
  query: string;
  year?: number;
  withYear?: string;
}

export interface TmdbCandidate {
  id: number;
  titles: string[];
  year?: number;
  poster?: string | null;
}

const LANGUAGE_TAGS = new Set(
  "FR EN UK US USA VF VFF VFQ VO VOST VOSTFR MULTI AR DE ES IT PT NL TR PL BE CA QC CH AF EU LAT NF 4K".split(" "),
);
const RELEASE_WORDS = new Set(
  (
    "4k uhd fhd hd sd hdr10 hdr10+ hdr dv 2160p 1080p 720p 480p x264 x265 h264 h265 h.264 h.265 hevc av1 multi multisub " +
    "vf vff vfq vfi vo vost vostfr truefrench french subfrench dual web web-dl webdl webrip bluray brrip bdrip dvdrip " +
    "hdrip hdlight remux imax 3d 10bit"
  ).split(" "),
);
const COUNTRY_CODES = new Set(
  (
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ " +
    "CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ES ET FI FJ FK FM FO FR " +
    "GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM " +
    "JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP " +
    "MQ MR MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PT PW PY QA RE " +
    "RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR " +
    "TT TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW UK XK"
  ).split(" "),
);
const PLATFORM_TAGS = new Set("AMZ D+ DSNP ATVP NFX ANM HULU PCOK KU NICK TOP".split(" "));
const QUALITY_TAGS = new Set("4K UHD FHD HD HDR DV".split(" "));
const AMBIGUOUS_CODES = new Set("IT US IN IS NO DO AS AT BE BY SO TO ME ID AM OM LA UK MY HE NA ES DE".split(" "));
const SEASON_WORDS = new Set("saison saisons season seasons temporada staffel stagione".split(" "));
const LOWER_CASE_NAME_TAGS = new Set(["IT", "US", "USA"]);

const SEPARATORS = "-–|:.";
const isSeparator = (c: string) => SEPARATORS.includes(c);
const stripSeparators = (s: string) => s.replace(/^[-–|:.]+|[-–|:.]+$/g, "");
const onlySeparators = (s: string) => s.length > 0 && [...s].every(isSeparator);
const tidy = (s: string) => s.replace(/\s+/g, " ").replace(/^[\s\-–|:.]+|[\s\-–|:.]+$/g, "");
const hasLower = (s: string) => /\p{Ll}/u.test(s);
const isRelease = (s: string) => RELEASE_WORDS.has(s.toLowerCase());
const isLanguageTag = (s: string) => LANGUAGE_TAGS.has(s);
const isYear = (s: string) => /^(?:19|20)\d{2}$/.test(s);

export function normalizeTitle(text: string): string {
  return text
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/ı/g, "i")
    .replace(/ø/g, "o")
    .replace(/ł/g, "l")
    .replace(/đ/g, "d")
    .replace(/&/g, " and ")
    .replace(/['’`]/g, "")
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();
}

export function yearOfDate(date: string | null | undefined): number | undefined {
  const y = Number.parseInt(String(date ?? "").slice(0, 4), 10);
  return /^\d{4}/.test(String(date ?? "")) && y >= 1800 ? y : undefined;
}

/** A rest after a removed prefix that still names a title. */
const titleRest = (rest: string) => rest !== "" && !/^\d+$/.test(rest) && !isRelease(rest) && !isLanguageTag(rest);

function dropCodePrefixes(name: string): string {
  for (let i = 0; i < 3; i++) {
    const m = /^\s*([A-Z0-9+]{2,4}(?:-[A-Z0-9+]{1,5}){0,3})\s*[-–]\s*(?=\S)/.exec(name);
    if (!m) break;
    const code = m[1];
    const rest = name.slice(m[0].length).trim();
    const known = COUNTRY_CODES.has(code) || PLATFORM_TAGS.has(code) || QUALITY_TAGS.has(code);
    if (!known || !titleRest(rest) || (AMBIGUOUS_CODES.has(code) && !hasLower(rest))) break;
    name = name.slice(m[0].length);
  }
  return name;
}

const LANGUAGE_TAG_PREFIX = new RegExp(`^\\s*(${[...LANGUAGE_TAGS].join("|")})\\s*[:|\\-–]\\s*`);

function dropLeadingTags(name: string): string {
  for (let i = 0; i < 3; i++) {
    const boxed = /^\s*(?:\|[^|]{1,10}\||\[[^\]]{1,10}\])/.exec(name);
    if (boxed) {
      name = name.slice(boxed[0].length);
      continue;
    }
    const tag = LANGUAGE_TAG_PREFIX.exec(name);
    if (!tag) break;
    const rest = name.slice(tag[0].length);
    if (LOWER_CASE_NAME_TAGS.has(tag[1]) && !hasLower(rest)) break;
    name = rest;
  }
  return name;
}

function dropLeadingLabel(name: string): string {
  const m = /^([A-Z0-9][A-Z0-9 +-]{0,9})\|\s*/.exec(name);
  if (!m) return name;
  const rest = name.slice(m[0].length).trim();
  return titleRest(rest) && !isLanguageTag(m[1].trim()) ? name.slice(m[0].length) : name;
}

function dropGroups(name: string): string {
  name = name.replace(/[([]\s*(?:19|20)\d{2}\s*[)\]]/g, " ");
  return name.replace(/[([]([^()[\]]{0,20})[)\]]/g, (group, inner: string, at: number) => {
    const before = at > 0 ? name[at - 1] : "";
    if (!/[\p{L}\p{N}]/u.test(before)) return " ";
    const text = inner.trim();
    return isRelease(text) || isLanguageTag(text) ? " " : group;
  });
}

function keepLatinWords(name: string): string {
  if (!/\p{Script=Arabic}/u.test(name) || !/\p{Script=Latin}/u.test(name)) return name;
  const kept: string[] = [];
  let previousArabic = false;
  for (const word of name.split(/\s+/).filter(Boolean)) {
    const arabic = /\p{Script=Arabic}/u.test(word);
    const latin = /\p{Script=Latin}/u.test(word);
    if (latin || (!arabic && !previousArabic)) kept.push(word);
    previousArabic = arabic;
  }
  const latinLetters = kept.join("").match(/\p{Script=Latin}/gu)?.length ?? 0;
  return kept.length >= 2 || latinLetters >= 4 ? kept.join(" ") : name;
}

export function parseCatalogTitle(name: string, yearHint?: number | null): ParsedTitle | null {
  let text = name.normalize("NFC");
  text = dropCodePrefixes(text);
  text = dropLeadingTags(text);
  text = dropLeadingLabel(text);

  let year: number | undefined;
  if (typeof yearHint === "number" && yearHint >= 1900 && yearHint <= 2099) year = yearHint;
  else {
    const years = [...text.matchAll(/[([]\s*((?:19|20)\d{2})\s*[)\]]/g)];
    if (years.length > 0) year = Number(years[years.length - 1][1]);
  }

  text = dropGroups(text);
  text = keepLatinWords(text);
  if (!/\s/.test(text) && /[._]/.test(text)) text = text.replace(/[._]+/g, " ");

  const words = tidy(text).split(" ");
  let withYear: string | undefined;
  let tookYear = false;
  while (words.length > 1) {
    const last = words[words.length - 1];
    const word = stripSeparators(last);
    const before = words[words.length - 2];
    const afterSeparator = /^[-–|]/.test(last) || onlySeparators(before) || before.endsWith(":");
    const current = words.join(" ");
    const droppedTag = isLanguageTag(word) && (afterSeparator || !(LOWER_CASE_NAME_TAGS.has(word) && hasLower(current)));
    if (word === "" || isRelease(word) || /^S\d{2}(?:E\d{2,3})?$/i.test(word) || droppedTag) {
      words.pop();
    } else if (
      words.length > 3 &&
      /^\d{1,2}$/.test(word) &&
      SEASON_WORDS.has(stripSeparators(before).toLowerCase()) &&
      onlySeparators(words[words.length - 3])
    ) {
      words.splice(words.length - 2, 2);
    } else if (isYear(word) && !tookYear && (year === undefined || year === Number(word))) {
      withYear = tidy(current);
      year = Number(word);
      tookYear = true;
      words.pop();
    } else break;
  }

  const query = tidy(words.join(" "));
  if (query === "" || normalizeTitle(query) === "" || isRelease(query)) return null;
  const parsed: ParsedTitle = { query };
  if (year !== undefined) parsed.year = year;
  if (withYear !== undefined && normalizeTitle(withYear) !== normalizeTitle(query)) parsed.withYear = withYear;
  return parsed;
}

export function splitTitleSubtitle(normalised: string, raw: string): [string, string] {
  const parts = raw.split(/\s*[-–:]\s+/);
  return parts.length === 2 ? [normalizeTitle(parts[0]), normalizeTitle(parts[1])] : ["", normalised];
}

const alternatives = (c: TmdbCandidate) => c.titles.flatMap((t) => t.split(" / "));
const distinct = (list: TmdbCandidate[]) => [...new Set(list.map((c) => c.id))];
const onlyOne = (list: TmdbCandidate[]) => {
  const ids = distinct(list);
  return ids.length === 1 ? ids[0] : 0;
};

export function pickTmdbCandidate(parsed: ParsedTitle, candidates: readonly TmdbCandidate[]): number {
  const q = normalizeTitle(parsed.query);
  if (q === "") return 0;
  if (parsed.year === undefined && /\p{L}/u.test(parsed.query) && !/\p{Script=Latin}/u.test(parsed.query)) return 0;
  const [prefix, subtitle] = splitTitleSubtitle(q, parsed.query);
  const valid = candidates.filter((c) => Number.isInteger(c.id) && c.id > 0);
  const matches = valid.filter((c) => {
    const alts = alternatives(c);
    if (alts.some((a) => normalizeTitle(a) === q)) return true;
    if (prefix === "") return false;
    const splits = alts.map((a) => splitTitleSubtitle(normalizeTitle(a), a));
    return splits.some(([p]) => p === prefix) && splits.some(([p, s]) => p !== "" && s === subtitle);
  });
  if (parsed.year === undefined) return onlyOne(matches);
  const y = parsed.year;
  const near = matches.filter((c) => c.year !== undefined && Math.abs(c.year - y) <= 1);
  if (distinct(near).length === 1) return near[0].id;
  const same = near.filter((c) => c.year === y);
  if (distinct(same).length === 1) return same[0].id;
  if (near.length > 0 || parsed.withYear === undefined) return 0;
  const w = normalizeTitle(parsed.withYear);
  return onlyOne(valid.filter((c) => alternatives(c).some((a) => normalizeTitle(a) === w)));
}

/** The two-letter country codes written in a name as "(XX)", joined by ",". */
export const countryTags = (raw: string): string => [...raw.matchAll(/\(([A-Z]{2})\)/g)].map((m) => m[1]).join(",");

export function isSameTitle(oldName: string, newName: string): boolean {
  const a = parseCatalogTitle(oldName);
  const b = parseCatalogTitle(newName);
  if (!a || !b || a.year !== b.year || countryTags(oldName) !== countryTags(newName)) return false;
  return normalizeTitle(a.withYear ?? a.query) === normalizeTitle(b.withYear ?? b.query);
}

// A title index: the titles of known metadata entries (list items, a search's
// pick) by normalised title, and the anchor words that let `classifyTitle`
// reject most catalogue names before parsing them.
export type TitleIndexKind = "movie" | "series";
export interface TitleIndexEntry {
  kind: TitleIndexKind;
  tmdbId: number;
  titles: readonly string[];
  year?: number;
}
export interface TitleIndex {
  byKey: Map<string, TitleIndexEntry[]>;
  anchors: Set<string>;
}
export type TitleClass = { kind: "sure"; tmdbId: number } | { kind: "confirm"; tmdbId: number; query: ParsedTitle };

const stripDiacritics = (s: string) => s.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
const wordsOf = (s: string) => s.split(/[^\p{L}\p{N}]+/u).filter((w) => w !== "");
const longestWord = (words: readonly string[]) => words.reduce((best, w) => (w.length > best.length ? w : best), "");

export function buildTitleIndex(entries: readonly TitleIndexEntry[]): TitleIndex {
  const byKey = new Map<string, TitleIndexEntry[]>();
  const anchors = new Set<string>();
  for (const e of entries) {
    if (!Number.isInteger(e.tmdbId) || e.tmdbId <= 0) continue;
    for (const title of e.titles) {
      const key = normalizeTitle(title);
      if (key === "") continue;
      const list = byKey.get(key) ?? [];
      if (!list.some((x) => x.kind === e.kind && x.tmdbId === e.tmdbId)) list.push(e);
      byKey.set(key, list);
      for (const w of [longestWord(wordsOf(stripDiacritics(title).toLowerCase())), longestWord(key.split(" "))]) if (w) anchors.add(w);
    }
  }
  return { byKey, anchors };
}

const distinctIds = (list: readonly TitleIndexEntry[]) => [...new Set(list.map((e) => e.tmdbId))];

/** Whether a catalogue name surely names an indexed title, or needs a search to confirm it. */
export function classifyTitle(kind: TitleIndexKind, name: string, index: TitleIndex): TitleClass | null {
  if (!name || index.byKey.size === 0) return null;
  const lower = name.toLowerCase();
  const plain = /[^\x20-\x7e]/.test(lower) ? stripDiacritics(lower) : lower;
  if (!wordsOf(plain).some((w) => index.anchors.has(w))) return null;
  const parsed = parseCatalogTitle(name);
  if (!parsed) return null;
  const entriesOf = (text: string) => (index.byKey.get(normalizeTitle(text)) ?? []).filter((e) => e.kind === kind);
  const entries = entriesOf(parsed.query);
  if (parsed.year === undefined) {
    const ids = distinctIds(entries);
    return ids.length === 1 ? { kind: "confirm", tmdbId: ids[0], query: parsed } : null;
  }
  const year = parsed.year;
  const near = entries.filter((e) => e.year !== undefined && Math.abs(e.year - year) <= 1);
  const nearIds = distinctIds(near);
  if (nearIds.length === 1) return { kind: "sure", tmdbId: nearIds[0] };
  if (nearIds.length > 1) {
    const same = distinctIds(near.filter((e) => e.year === year));
    return same.length === 1 ? { kind: "sure", tmdbId: same[0] } : null;
  }
  if (!parsed.withYear) return null;
  const ids = distinctIds(entriesOf(parsed.withYear));
  return ids.length === 1 ? { kind: "confirm", tmdbId: ids[0], query: { query: parsed.withYear } } : null;
}
