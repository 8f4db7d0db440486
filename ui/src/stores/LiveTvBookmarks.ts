// Live-TV favourites and pinned categories of the space: two tables with
// memory copies; toggles show at once and are undone when the write fails.
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { cloud } from "./cloudWrites";

const log = createLogger("LiveTvBookmarks");

const favorites = new Set<number>();
const pinned = new Set<string>();
let initialised = false;

function announce(detail: Record<string, unknown>): void {
  window.dispatchEvent(new CustomEvent("liveTvBookmarksUpdated", { detail }));
}

async function readAll(): Promise<void> {
  const db = await getDatabase();
  const favs = await db.select<{ stream_id: number }>("SELECT stream_id FROM live_tv_favorites");
  const pins = await db.select<{ category_id: string }>("SELECT category_id FROM live_tv_pinned_categories");
  favorites.clear();
  pinned.clear();
  favs.forEach((r) => favorites.add(Number(r.stream_id)));
  pins.forEach((r) => pinned.add(String(r.category_id)));
}

export async function initLiveTvBookmarks(): Promise<void> {
  if (initialised) return;
  try {
    await readAll();
    initialised = true;
    announce({ type: "init" });
  } catch (err) {
    log.error("Init failed:", err);
  }
}

export async function reloadFromDb(): Promise<void> {
  try {
    await readAll();
    announce({ type: "reload" });
  } catch (err) {
    log.error("reloadFromDb failed:", err);
  }
}

export function resetLiveTvBookmarks(): void {
  favorites.clear();
  pinned.clear();
  initialised = false;
  announce({ type: "reset" });
}

export const getFavorites = (): Set<number> => new Set(favorites);
export const getPinnedCategories = (): Set<string> => new Set(pinned);

interface Toggle<T> {
  set: Set<T>;
  table: string;
  column: string;
  cloudKind: "favorite" | "pinned_category";
  detail: (id: T) => Record<string, unknown>;
  failure: string;
}

async function toggle<T extends number | string>(t: Toggle<T>, id: T): Promise<boolean> {
  const wasOn = t.set.has(id);
  const flip = () => {
    if (t.set.has(id)) t.set.delete(id);
    else t.set.add(id);
    announce(t.detail(id));
  };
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
    { set: favorites, table: "live_tv_favorites", column: "stream_id", cloudKind: "favorite", detail: (streamId) => ({ type: "favorite", streamId }), failure: "Failed to toggle favorite" },
    streamId,
  );
}

export function togglePinnedCategory(categoryId: string): Promise<boolean> {
  return toggle(
    { set: pinned, table: "live_tv_pinned_categories", column: "category_id", cloudKind: "pinned_category", detail: (categoryId) => ({ type: "pinned", categoryId }), failure: "Failed to toggle pinned category" },
    categoryId,
  );
}
