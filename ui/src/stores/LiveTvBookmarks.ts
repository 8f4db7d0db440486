// Live-TV favourites and pinned categories of the space: two tables with
// memory copies (liveTvBookmarksStore, which views read with useStore);
// toggles show at once and are undone when the write fails.
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { cloud } from "./cloudWrites";
import { createStore } from "./store";

const log = createLogger("LiveTvBookmarks");

/** The bookmarks of each kind: favourite channels by stream id, pinned categories by id. */
interface Bookmarks {
  favorites: number;
  pinned: string;
}
export type LiveTvBookmarksState = { readonly [K in keyof Bookmarks]: ReadonlySet<Bookmarks[K]> };

const none = (): LiveTvBookmarksState => ({ favorites: new Set(), pinned: new Set() });

export const liveTvBookmarksStore = createStore<LiveTvBookmarksState>(none());
let initialised = false;

async function readAll(): Promise<void> {
  const db = await getDatabase();
  const favs = await db.select<{ stream_id: number }>("SELECT stream_id FROM live_tv_favorites");
  const pins = await db.select<{ category_id: string }>("SELECT category_id FROM live_tv_pinned_categories");
  liveTvBookmarksStore.setState({
    favorites: new Set(favs.map((r) => Number(r.stream_id))),
    pinned: new Set(pins.map((r) => String(r.category_id))),
  });
}

export async function initLiveTvBookmarks(): Promise<void> {
  if (initialised) return;
  try {
    await readAll();
    initialised = true;
  } catch (err) {
    log.error("Init failed:", err);
  }
}

export async function reloadFromDb(): Promise<void> {
  try {
    await readAll();
  } catch (err) {
    log.error("reloadFromDb failed:", err);
  }
}

export function resetLiveTvBookmarks(): void {
  initialised = false;
  liveTvBookmarksStore.setState(none());
}

export const getFavorites = (): Set<number> => new Set(liveTvBookmarksStore.getState().favorites);
export const getPinnedCategories = (): Set<string> => new Set(liveTvBookmarksStore.getState().pinned);

interface Toggle<K extends keyof Bookmarks> {
  kind: K;
  table: string;
  column: string;
  cloudKind: "favorite" | "pinned_category";
  failure: string;
}

async function toggle<K extends keyof Bookmarks>(t: Toggle<K>, id: Bookmarks[K]): Promise<boolean> {
  const list = (state: LiveTvBookmarksState): ReadonlySet<Bookmarks[K]> => state[t.kind];
  const wasOn = list(liveTvBookmarksStore.getState()).has(id);
  const flip = () =>
    liveTvBookmarksStore.setState((state) => {
      const next = new Set(list(state));
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return { ...state, [t.kind]: next };
    });
  flip();
  try {
    const db = await getDatabase();
    if (wasOn) {
      await db.execute(`DELETE FROM ${t.table} WHERE ${t.column} = ?`, [id]);
    } else {
      await db.execute(`INSERT OR IGNORE INTO ${t.table} (${t.column}, added_at) VALUES (?, ?)`, [id, Date.now()]);
    }
  } catch (err) {
    log.error(`${t.failure} ${id}:`, err);
    flip();
    return wasOn;
  }
  cloud().bookmark(t.cloudKind, String(id), !wasOn);
  return !wasOn;
}

export function toggleFavorite(streamId: number): Promise<boolean> {
  return toggle(
    { kind: "favorites", table: "live_tv_favorites", column: "stream_id", cloudKind: "favorite", failure: "Failed to toggle favorite" },
    streamId,
  );
}

export function togglePinnedCategory(categoryId: string): Promise<boolean> {
  return toggle(
    {
      kind: "pinned",
      table: "live_tv_pinned_categories",
      column: "category_id",
      cloudKind: "pinned_category",
      failure: "Failed to toggle pinned category",
    },
    categoryId,
  );
}
