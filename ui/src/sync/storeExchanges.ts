// The two-way exchange of the local stores with their hosted tables:
// preferences by time, live-TV bookmarks and hidden categories by three-way
// comparison against a baseline.
import { getDatabase } from "../database/SQLite";
import { reloadFromDb as reloadHidden } from "../stores/HiddenCategories";
import { reloadFromDb as reloadBookmarks } from "../stores/LiveTvBookmarks";
import { getProviderHash, reloadPreferences } from "../stores/Preferences";
import {
  MAX_ID_BYTES,
  bytes,
  checkCurrent,
  chunks,
  diffKeys,
  fetchAllRows,
  hosted,
  inScope,
  isAccountCurrent,
  iso,
  loadBaseline,
  log,
  millis,
  noteRefusal,
  updateBaseline,
  type Answer,
  type Scope,
} from "./syncCore";

import { CHUNK, insertRows, stoppable, type SyncResult } from "./exchange";

// ---------------------------------------------------------------- preferences

export async function syncPreferences(userId: string, result: SyncResult): Promise<void> {
  const { data, error } = (await hosted().from("user_preferences").select("key,value,updated_at").eq("user_id", userId)) as Answer<
    Array<{ key: string; value: string; updated_at: string }>
  >;
  if (error) throw new Error(`Supabase fetch prefs: ${error.message}`);
  const db = await getDatabase();
  const local = new Map(
    (await db.select<{ key: string; value: string; updated_at: number }>("SELECT key, value, updated_at FROM user_preferences")).map(
      (r) => [r.key, r],
    ),
  );
  const cloud = new Map((data ?? []).map((r) => [r.key, { value: r.value, at: millis(r.updated_at) }]));
  const pull: Array<[string, string, number]> = [];
  const push: Array<{ key: string; value: string; at: number }> = [];
  for (const [key, c] of cloud) {
    const l = local.get(key);
    if (!l || c.at > Number(l.updated_at)) pull.push([key, c.value ?? "", c.at]);
  }
  for (const [key, l] of local) {
    const c = cloud.get(key);
    if (!c || Number(l.updated_at) > c.at) push.push({ key, value: l.value, at: Number(l.updated_at) });
  }
  if (!isAccountCurrent(userId)) return;
  if (pull.length) {
    await insertRows(
      db,
      "INSERT INTO user_preferences (key, value, updated_at)",
      3,
      pull,
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
    );
    await reloadPreferences();
  }
  if (push.length) {
    const { error: upsertError } = (await hosted()
      .from("user_preferences")
      .upsert(
        push.map((p) => ({ user_id: userId, key: p.key, value: p.value, updated_at: iso(p.at) })),
        { onConflict: "user_id,key" },
      )) as Answer;
    if (upsertError) {
      noteRefusal(upsertError);
      throw new Error(`Supabase upsert prefs: ${upsertError.message}`);
    }
  }
  result.pulled.preferences += pull.length;
  result.pushed.preferences += push.length;
}

// ---------------------------------------------------------------- live TV

export function syncLiveTv(userId: string, result: SyncResult): Promise<void> {
  return inScope("livetv", () => stoppable(() => runLiveTv(userId, result)));
}

async function runLiveTv(userId: string, result: SyncResult): Promise<void> {
  const scope: Scope = "livetv";
  const { keys: baseline, generation } = await loadBaseline(scope);
  const cloudRows = await fetchAllRows<{ bookmark_type: string; item_id: string }>(
    "liveTv",
    "user_livetv_bookmarks",
    ["bookmark_type", "item_id"],
    userId,
    "bookmark_type,item_id",
  );
  const db = await getDatabase();
  const favs = await db.select<{ stream_id: number }>("SELECT stream_id FROM live_tv_favorites");
  const pins = await db.select<{ category_id: string }>("SELECT category_id FROM live_tv_pinned_categories");
  const local = new Set([
    ...favs.map((r) => `favorite::${r.stream_id}`),
    ...pins.filter((r) => bytes(String(r.category_id)) <= MAX_ID_BYTES).map((r) => `pinned_category::${r.category_id}`),
  ]);
  const cloud = new Set(cloudRows.map((r) => `${r.bookmark_type}::${r.item_id}`));
  const d = diffKeys(local, cloud, baseline);
  const split = (key: string) => {
    const at = key.indexOf("::");
    return [key.slice(0, at), key.slice(at + 2)] as const;
  };
  checkCurrent(userId, scope, generation);
  const now = Date.now();
  const pulled = d.toPull.map(split);
  const favIn = pulled.filter(([k, id]) => k === "favorite" && Number.isFinite(Number(id))).map(([, id]) => [Number(id), now]);
  const pinIn = pulled.filter(([k]) => k === "pinned_category").map(([, id]) => [id, now]);
  if (favIn.length) await insertRows(db, "INSERT OR IGNORE INTO live_tv_favorites (stream_id, added_at)", 2, favIn);
  if (pinIn.length) await insertRows(db, "INSERT OR IGNORE INTO live_tv_pinned_categories (category_id, added_at)", 2, pinIn);
  for (const [k, id] of d.removedInCloud.map(split)) {
    if (k === "favorite") await db.execute("DELETE FROM live_tv_favorites WHERE stream_id = ?", [Number(id)]);
    else await db.execute("DELETE FROM live_tv_pinned_categories WHERE category_id = ?", [id]);
  }
  if (pulled.length || d.removedInCloud.length) await reloadBookmarks();

  checkCurrent(userId, scope, generation);
  const kept = new Set<string>();
  for (const key of d.removedLocally) {
    const [k, id] = split(key);
    const { error } = (await hosted()
      .from("user_livetv_bookmarks")
      .delete()
      .eq("user_id", userId)
      .eq("bookmark_type", k)
      .eq("item_id", id)) as Answer;
    if (error) {
      log.warn("LiveTV cloud delete failed:", error.message);
      kept.add(key);
    }
  }
  if (d.toPush.length) {
    const hash = getProviderHash();
    const { error } = (await hosted()
      .from("user_livetv_bookmarks")
      .upsert(
        d.toPush.map(split).map(([k, id]) => ({ user_id: userId, bookmark_type: k, item_id: id, provider_hash: hash })),
        { onConflict: "user_id,bookmark_type,item_id" },
      )) as Answer;
    if (error) {
      noteRefusal(error);
      throw new Error(`Supabase upsert liveTv: ${error.message}`);
    }
  }
  await finishKeyBaseline(scope, generation, d, kept);
  result.pulled.liveTv += d.toPull.length;
  result.pushed.liveTv += d.toPush.length;
}

function finishKeyBaseline(scope: Scope, generation: number, d: ReturnType<typeof diffKeys>, kept: ReadonlySet<string>): Promise<boolean> {
  return updateBaseline(scope, generation, {
    set: [...d.both, ...d.toPull, ...d.toPush].map((k) => [k, 0] as const),
    remove: [...d.removedInCloud, ...d.removedLocally.filter((k) => !kept.has(k)), ...d.stale],
  });
}

// ---------------------------------------------------------------- hidden categories

export function syncHiddenCategories(userId: string, result: SyncResult): Promise<void> {
  return inScope("hidden", () => stoppable(() => runHidden(userId, result)));
}

async function runHidden(userId: string, result: SyncResult): Promise<void> {
  const scope: Scope = "hidden";
  const { keys: baseline, generation } = await loadBaseline(scope);
  const cloudRows = await fetchAllRows<{ category_id: string; category_type: string }>(
    "hiddenCategories",
    "user_hidden_categories",
    ["category_type", "category_id"],
    userId,
    "category_id,category_type",
  );
  const db = await getDatabase();
  const localRows = await db.select<{ category_id: string; type: string }>("SELECT category_id, type FROM hidden_categories");
  const local = new Set(localRows.filter((r) => bytes(String(r.category_id)) <= MAX_ID_BYTES).map((r) => `${r.category_id}::${r.type}`));
  const cloud = new Set(cloudRows.map((r) => `${r.category_id}::${r.category_type}`));
  const d = diffKeys(local, cloud, baseline);
  const split = (key: string) => {
    const at = key.lastIndexOf("::");
    return [key.slice(0, at), key.slice(at + 2)] as const;
  };
  checkCurrent(userId, scope, generation);
  if (d.toPull.length)
    await insertRows(
      db,
      "INSERT OR IGNORE INTO hidden_categories (category_id, type)",
      2,
      d.toPull.map((k) => [...split(k)]),
    );
  for (const [id, type] of d.removedInCloud.map(split))
    await db.execute("DELETE FROM hidden_categories WHERE category_id = ? AND type = ?", [id, type]);
  if (d.toPull.length || d.removedInCloud.length) await reloadHidden();

  checkCurrent(userId, scope, generation);
  const kept = new Set<string>();
  const byType = new Map<string, string[]>();
  for (const [id, type] of d.removedLocally.map(split)) byType.set(type, [...(byType.get(type) ?? []), id]);
  for (const [type, ids] of byType)
    for (const part of chunks(ids, CHUNK)) {
      const { error } = (await hosted()
        .from("user_hidden_categories")
        .delete()
        .eq("user_id", userId)
        .eq("category_type", type)
        .in("category_id", part)) as Answer;
      if (error) {
        log.warn("Hidden category cloud delete failed:", error.message);
        for (const id of part) kept.add(`${id}::${type}`);
      }
    }
  const hash = getProviderHash();
  for (const part of chunks(d.toPush, CHUNK)) {
    const { error } = (await hosted()
      .from("user_hidden_categories")
      .upsert(
        part.map(split).map(([id, type]) => ({ user_id: userId, category_id: id, category_type: type, provider_hash: hash })),
        { onConflict: "user_id,category_id,category_type" },
      )) as Answer;
    if (error) {
      noteRefusal(error);
      throw new Error(`Supabase upsert hiddenCategories chunk: ${error.message}`);
    }
  }
  await finishKeyBaseline(scope, generation, d, kept);
  result.pulled.hiddenCategories += d.toPull.length;
  result.pushed.hiddenCategories += d.toPush.length;
}
