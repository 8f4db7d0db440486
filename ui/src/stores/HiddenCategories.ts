// Categories the user hid, per catalogue kind, as keys "<id>::<type>"
// (hiddenCategoriesStore, which views read with useStore).
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { cloud } from "./cloudWrites";
import { createStore } from "./store";

const log = createLogger("HiddenCategories");

export const hiddenCategoriesStore = createStore<ReadonlySet<string>>(new Set());

const key = (id: string, type: string) => `${id}::${type}`;

async function readAll(): Promise<void> {
  const db = await getDatabase();
  const rows = await db.select<{ category_id: string; type: string }>("SELECT category_id, type FROM hidden_categories");
  hiddenCategoriesStore.setState(new Set(rows.map((r) => key(String(r.category_id), String(r.type)))));
}

export async function initHiddenCategories(): Promise<void> {
  try {
    await readAll();
  } catch (err) {
    log.error("Init failed:", err);
    hiddenCategoriesStore.setState(new Set());
  }
}

export async function reloadFromDb(): Promise<void> {
  try {
    await readAll();
  } catch (err) {
    log.error("reloadFromDb failed:", err);
  }
}

export function resetHiddenCategories(): void {
  hiddenCategoriesStore.setState(new Set());
}

export const isCategoryHidden = (id: string, type: string): boolean => hiddenCategoriesStore.getState().has(key(id, type));

export function getHiddenCategoryIds(type: string): Set<string> {
  const suffix = `::${type}`;
  return new Set([...hiddenCategoriesStore.getState()].filter((k) => k.endsWith(suffix)).map((k) => k.slice(0, -suffix.length)));
}

export async function setAllHidden(type: string, ids: string[]): Promise<void> {
  const suffix = `::${type}`;
  const next = new Set([...hiddenCategoriesStore.getState()].filter((k) => !k.endsWith(suffix)));
  ids.forEach((id) => next.add(key(id, type)));
  hiddenCategoriesStore.setState(next);
  try {
    const db = await getDatabase();
    await db.execute("DELETE FROM hidden_categories WHERE type = ?", [type]);
    for (const id of ids) await db.execute("INSERT OR IGNORE INTO hidden_categories (category_id, type) VALUES (?, ?)", [id, type]);
    if (!(await cloud().hiddenBatch(type, ids))) {
      log.warn(`Batch sync cloud failed for type=${type}, local state is correct`);
    }
  } catch (err) {
    log.error("setAllHidden failed:", err);
  }
}
