// Categories the user hid, per catalogue kind, as keys "<id>::<type>".
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { cloud } from "./cloudWrites";

const log = createLogger("HiddenCategories");

const hidden = new Set<string>();

const key = (id: string, type: string) => `${id}::${type}`;

function announce(type: string): void {
  window.dispatchEvent(new CustomEvent("hiddenCategoriesUpdated", { detail: { type } }));
}

async function readAll(): Promise<void> {
  const db = await getDatabase();
  const rows = await db.select<{ category_id: string; type: string }>("SELECT category_id, type FROM hidden_categories");
  hidden.clear();
  rows.forEach((r) => hidden.add(key(String(r.category_id), String(r.type))));
}

export async function initHiddenCategories(): Promise<void> {
  try {
    await readAll();
  } catch (err) {
    log.error("Init failed:", err);
    hidden.clear();
  }
  announce("init");
}

export async function reloadFromDb(): Promise<void> {
  try {
    await readAll();
    announce("reload");
  } catch (err) {
    log.error("reloadFromDb failed:", err);
  }
}

export function resetHiddenCategories(): void {
  hidden.clear();
  announce("reset");
}

export const isCategoryHidden = (id: string, type: string): boolean => hidden.has(key(id, type));

export function getHiddenCategoryIds(type: string): Set<string> {
  const suffix = `::${type}`;
  return new Set([...hidden].filter((k) => k.endsWith(suffix)).map((k) => k.slice(0, -suffix.length)));
}

export async function setAllHidden(type: string, ids: string[]): Promise<void> {
  const suffix = `::${type}`;
  for (const k of [...hidden]) if (k.endsWith(suffix)) hidden.delete(k);
  ids.forEach((id) => hidden.add(key(id, type)));
  announce("batch");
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
