// The live channels of the light catalogue as the live-TV views read them:
// one channel record per live entry in catalogue order, the live categories
// (with a last "other" category for channels outside any live category), and
// a channel's guide id. Converted once per indexes object.
import type { LightIndexes } from "../catalogue/lightIndexes";
import { catalogIconUrl } from "../catalogue/lightCatalogue";
import { isCategoryHidden } from "../stores/HiddenCategories";

export const OTHER_CATEGORY_ID = "__zoq_other__";
export const FAVORITES = "favorites";

export interface LiveChannel {
  num: number;
  name: string;
  stream_type: "live";
  stream_id: number;
  stream_icon: string;
  epg_channel_id: string;
  matched_epg_id: string;
  match_method: string;
  added: string;
  category_id: string;
  tmdb: number;
  [key: string]: unknown;
}

export interface LiveCategory {
  category_id: string;
  /** Empty for the "other" category, whose name is read at display time. */
  category_name: string;
  parent_id: number;
}

export interface LiveChannelList {
  categories: LiveCategory[];
  streams: LiveChannel[];
}

const lists = new WeakMap<LightIndexes, LiveChannelList>();

export function liveChannelList(ix: LightIndexes): LiveChannelList {
  const known = lists.get(ix);
  if (known) return known;
  const categories: LiveCategory[] = [];
  const liveIds = new Set<string>();
  for (const c of ix.categories.values())
    if (c.type === "live") {
      categories.push({ category_id: String(c.id), category_name: c.name, parent_id: 0 });
      liveIds.add(String(c.id));
    }
  let other = false;
  const streams: LiveChannel[] = [];
  for (const e of ix.live.values()) {
    const inLive = liveIds.has(String(e.categoryId));
    if (!inLive) other = true;
    streams.push({
      num: 0,
      name: e.name,
      stream_type: "live",
      stream_id: e.id,
      stream_icon: catalogIconUrl(e, ix.iconPrefixes),
      epg_channel_id: e.epgChannelId ?? "",
      matched_epg_id: e.matchedEpgId ?? "",
      match_method: e.matchMethod ?? "",
      added: "",
      category_id: inLive ? String(e.categoryId) : OTHER_CATEGORY_ID,
      tmdb: 0,
    });
  }
  if (other) categories.push({ category_id: OTHER_CATEGORY_ID, category_name: "", parent_id: 0 });
  const list = { categories, streams };
  lists.set(ix, list);
  return list;
}

export function visibleLiveCategories(ix: LightIndexes): LiveCategory[] {
  return liveChannelList(ix).categories.filter((c) => !isCategoryHidden(c.category_id, "live"));
}

export function guideIdOf(c: { matched_epg_id?: string | null; epg_channel_id?: string | null }): string {
  return c.matched_epg_id || c.epg_channel_id || "";
}

/** The distinct guide ids of the channels, in channel order, empty ones left out. */
export function guideIdsOf(channels: ReadonlyArray<{ matched_epg_id?: string | null; epg_channel_id?: string | null }>): string[] {
  const ids = new Set<string>();
  for (const c of channels) {
    const id = guideIdOf(c);
    if (id) ids.add(id);
  }
  return [...ids];
}

/** The channels of a selection: the favourites in catalogue order, else the category's channels. */
export function channelsOfSelection(streams: readonly LiveChannel[], selection: string, favorites: ReadonlySet<number>): LiveChannel[] {
  if (selection === FAVORITES) return streams.filter((s) => favorites.has(Number(s.stream_id)));
  return streams.filter((s) => String(s.category_id) === selection);
}

/** Local hours and minutes, two digits each. */
export function clockTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}
