// Placing My List titles in the hosted table: each title must end as a row
// with its current number, although other titles may hold that number in the
// cloud (a renumbered catalogue swaps numbers between titles). A refused
// update (23505, the number is taken) is resolved by cleaning the title's own
// rows, or, for a cycle of swaps, by removing one title, placing the others,
// then putting it back.
import { devLog } from "../stores/devLog";
import { fetchAllRows, getSyncUser, hosted, log, noteRefusal, type Answer, type HostedError } from "./syncCore";

export interface PlacementItem {
  tmdb_id: number;
  media_type: "movie" | "series";
  stream_id: number;
  provider_hash: string | null;
}

interface CloudRow {
  tmdb_id: number;
  media_type: string;
  stream_id: number;
  added_at: string | null;
}

export interface PlacementOutcome {
  placed: PlacementItem[];
  /** Titles whose rows were removed to break a cycle and that could not be put back. */
  vacated: PlacementItem[];
}

export const titleKey = (tmdbId: number, type: string): string => `t:${tmdbId}:${type}`;
const table = () => hosted().from("user_watchlist");

async function placeOne(userId: string, item: PlacementItem): Promise<HostedError> {
  const { data, error } = (await table()
    .update({ stream_id: item.stream_id, provider_hash: item.provider_hash })
    .eq("user_id", userId)
    .eq("tmdb_id", item.tmdb_id)
    .eq("media_type", item.media_type)
    .select("stream_id")) as Answer<unknown[]>;
  if (error) return error;
  if (data && data.length > 0) return null;
  return insertAt(userId, item, item.stream_id, null);
}

async function insertAt(userId: string, item: PlacementItem, streamId: number, addedAt: string | null): Promise<HostedError> {
  const row: Record<string, unknown> = {
    user_id: userId,
    tmdb_id: item.tmdb_id,
    media_type: item.media_type,
    stream_id: streamId,
    provider_hash: item.provider_hash,
  };
  if (addedAt) row.added_at = addedAt;
  const { error } = (await table().insert(row)) as Answer;
  return error;
}

async function deleteRows(userId: string, rows: readonly CloudRow[]): Promise<boolean> {
  for (const r of rows) {
    const { error } = (await table()
      .delete()
      .eq("user_id", userId)
      .eq("stream_id", r.stream_id)
      .eq("media_type", r.media_type)
      .eq("tmdb_id", r.tmdb_id)) as Answer;
    if (error) return false;
  }
  return true;
}

const earliest = (rows: readonly CloudRow[]): CloudRow =>
  [...rows].sort((a, b) => String(a.added_at ?? "").localeCompare(String(b.added_at ?? "")))[0];

interface Parked {
  item: PlacementItem;
  former: CloudRow[];
}

/**
 * Places the items; `forget` is called for a title whose rows are removed to
 * break a cycle. Resolves with the titles placed and those left vacated.
 */
export async function placeTitles(
  userId: string,
  items: readonly PlacementItem[],
  forget: (item: PlacementItem) => unknown = () => {},
): Promise<PlacementOutcome> {
  const work = items.filter((i) => i.stream_id > 0);
  const placed: PlacementItem[] = [];
  const parked: Parked[] = [];
  let remaining = [...work];
  const maxPasses = 3 * work.length + 3;
  let pass = 0;

  const retryParked = async (atEnd: boolean) => {
    for (const p of [...parked]) {
      const tries = atEnd ? [p.item.stream_id, ...p.former.map((r) => r.stream_id)] : [p.item.stream_id];
      const added = p.former.length ? earliest(p.former).added_at : null;
      for (const number of [...new Set(tries)]) {
        if (await insertAt(userId, p.item, number, added)) continue;
        parked.splice(parked.indexOf(p), 1);
        placed.push(p.item);
        break;
      }
      if (atEnd && parked.includes(p)) log.warn(`Watchlist cloud re-insert failed for tmdb_id=${p.item.tmdb_id}`);
    }
  };

  while (remaining.length > 0) {
    if (pass >= maxPasses || getSyncUser() !== userId) {
      log.warn(`Watchlist cloud: stopped with ${remaining.length} titles left (pass ${pass})`);
      break;
    }
    pass++;
    const failed: Array<{ item: PlacementItem; error: NonNullable<HostedError> }> = [];
    for (const item of remaining) {
      const error = await placeOne(userId, item);
      if (error) failed.push({ item, error });
      else placed.push(item);
    }
    await retryParked(false);
    if (failed.length === 0) break;
    if (failed.length < remaining.length) {
      remaining = failed.map((f) => f.item);
      continue;
    }
    const next = await resolveFirst(userId, failed, parked, forget);
    if (next === null) {
      for (const f of failed) {
        noteRefusal(f.error);
        log.warn(`Watchlist cloud update failed for tmdb_id=${f.item.tmdb_id}:`, f.error.message);
      }
      break;
    }
    remaining = next;
  }
  await retryParked(true);
  devLog("sync", `Watchlist cloud: ${placed.length}/${work.length} titles placed`);
  return { placed, vacated: parked.map((p) => p.item) };
}

/** The items of the next pass after resolving the first resolvable unique-key failure, or null when none resolves. */
async function resolveFirst(
  userId: string,
  failed: ReadonlyArray<{ item: PlacementItem; error: NonNullable<HostedError> }>,
  parked: Parked[],
  forget: (item: PlacementItem) => unknown,
): Promise<PlacementItem[] | null> {
  const conflicts = failed.filter((f) => f.error.code === "23505").map((f) => f.item);
  if (conflicts.length === 0) return null;
  const rows = await fetchAllRows<CloudRow>(
    "watchlist",
    "user_watchlist",
    ["stream_id", "media_type"],
    userId,
    "tmdb_id,media_type,stream_id,added_at",
  );
  const holderOf = (number: number, type: string) => rows.find((r) => r.stream_id === number && r.media_type === type);
  const rowsOf = (item: PlacementItem) => rows.filter((r) => r.tmdb_id === item.tmdb_id && r.media_type === item.media_type);
  const all = failed.map((f) => f.item);

  for (const item of conflicts) {
    const holder = holderOf(item.stream_id, item.media_type);
    const own = rowsOf(item);
    if (holder && holder.tmdb_id === item.tmdb_id) {
      if (
        await deleteRows(
          userId,
          own.filter((r) => r !== holder),
        )
      )
        return all;
      continue;
    }
    if (!holder && own.length > 1) {
      const keep = earliest(own);
      if (
        await deleteRows(
          userId,
          own.filter((r) => r !== keep),
        )
      )
        return all;
      continue;
    }
    if (holder && leadsBack(item, holder, conflicts, holderOf)) {
      await forget(item);
      if (!(await deleteRows(userId, own))) continue;
      parked.push({ item, former: own });
      return all.filter((i) => i !== item);
    }
  }
  return null;
}

/** Whether following the holders from number to title to number among the failed items comes back to `start`. */
function leadsBack(
  start: PlacementItem,
  firstHolder: CloudRow,
  failed: readonly PlacementItem[],
  holderOf: (number: number, type: string) => CloudRow | undefined,
): boolean {
  const seen = new Set<string>();
  let holder: CloudRow | undefined = firstHolder;
  while (holder) {
    if (holder.tmdb_id === start.tmdb_id) return true;
    const key = titleKey(holder.tmdb_id, holder.media_type);
    if (seen.has(key)) return false;
    seen.add(key);
    const next = failed.find((i) => i.tmdb_id === holder!.tmdb_id && i.media_type === holder!.media_type);
    if (!next) return false;
    holder = holderOf(next.stream_id, next.media_type);
  }
  return false;
}

/** Places the items for the user; resolves to the number placed. */
export async function placeWatchlistTitles(userId: string, items: readonly PlacementItem[]): Promise<number> {
  return (await placeTitles(userId, items)).placed.length;
}
