// The hidden-category batch against a stand-in table that pages like the
// service: 2,500 unwanted ids over three pages all go, the wanted ones stay;
// a refused chunk is retried once and raises the refused flag. The position
// row is fitted to the table's sizes.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../accounts/hostedClient", () => ({ hostedClient: () => null }));
vi.mock("../stores/Preferences", () => ({ getProviderHash: () => null }));

const { batchSync, fitPlaybackRow, setCloudClient } = await import("./cloudWriters");
const { setSyncUser, syncRefusedStore } = await import("./cloudSync");

type Row = { category_id: string; category_type: string };

/** A table of one user's hidden categories with the query chain the writers use. */
function fakeTable(rows: Row[], refuseUpserts = 0) {
  let refusals = refuseUpserts;
  const query = () => {
    const filters: Array<(r: Row) => boolean> = [];
    let range: [number, number] | null = null;
    let mode: "select" | "delete" = "select";
    const chain = {
      select: () => chain,
      delete: () => ((mode = "delete"), chain),
      eq: (col: string, v: string) => (col === "user_id" ? chain : (filters.push((r) => r[col as keyof Row] === v), chain)),
      in: (col: string, vs: string[]) => (filters.push((r) => vs.includes(r[col as keyof Row])), chain),
      order: () => chain,
      range: (a: number, b: number) => ((range = [a, b]), chain),
      then(resolve: (a: unknown) => void) {
        const hit = rows.filter((r) => filters.every((f) => f(r))).sort((a, b) => a.category_id.localeCompare(b.category_id));
        if (mode === "delete") {
          for (const r of hit) rows.splice(rows.indexOf(r), 1);
          return resolve({ error: null });
        }
        resolve({ data: range ? hit.slice(range[0], range[1] + 1) : hit, error: null });
      },
    };
    return {
      ...chain,
      upsert: async (batch: Row[]) => {
        if (refusals-- > 0) return { error: { code: "23514", message: "too large" } };
        for (const r of batch) if (!rows.some((x) => x.category_id === r.category_id && x.category_type === r.category_type)) rows.push(r);
        return { error: null };
      },
    };
  };
  return { from: () => query() };
}

beforeEach(() => {
  setSyncUser(null);
  setSyncUser("0a1b2c3d-0000-4000-8000-00000000abcd");
});

describe("hidden categories batch", () => {
  it("deletes every unwanted id of the type over several pages and keeps the wanted ones and the other types", async () => {
    const rows: Row[] = Array.from({ length: 2500 }, (_, i) => ({ category_id: `c${String(i).padStart(4, "0")}`, category_type: "movie" }));
    rows.push({ category_id: "c0001", category_type: "live" });
    const table = fakeTable(rows);
    setCloudClient(() => table as never);
    expect(await batchSync("movie", ["c0001", "new", "x".repeat(129)])).toBe(true);
    expect(rows.map((r) => `${r.category_id}::${r.category_type}`).sort()).toEqual(["c0001::live", "c0001::movie", "new::movie"]);
  });

  it("retries a refused chunk once, then answers false with the refused flag set", async () => {
    const rows: Row[] = [];
    const once = fakeTable(rows, 1);
    setCloudClient(() => once as never);
    expect(await batchSync("series", ["a"])).toBe(true);
    expect(syncRefusedStore.getState()).toBe(false);
    const twice = fakeTable(rows, 2);
    setCloudClient(() => twice as never);
    expect(await batchSync("series", ["b"])).toBe(false);
    expect(syncRefusedStore.getState()).toBe(true);
  });
});

describe("position rows for the hosted table", () => {
  it("cuts the title to 500 characters and drops values the table would refuse", () => {
    const base = {
      stream_id: 7,
      content_type: "movie",
      tmdb_id: 0,
      title: "é".repeat(600),
      poster_url: "http://image.tmdb.org/t/p/w342/a.jpg",
      series_id: null,
      season_number: null,
      episode_number: null,
      next_episode_id: "n".repeat(129),
      next_season: null,
      next_episode_number: null,
      time_seconds: 10,
      duration_seconds: 100,
      container_extension: "mkv",
    };
    const row = fitPlaybackRow(base, 0);
    expect([...(row.title as string)]).toHaveLength(500);
    expect(row).toMatchObject({ poster_url: "https://image.tmdb.org/t/p/w342/a.jpg", next_episode_id: null, container_extension: "mkv" });
    expect(fitPlaybackRow({ ...base, poster_url: "http://panel.test/p.jpg" }, 0).poster_url).toBeNull();
  });
});
