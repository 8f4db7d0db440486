// The My List re-link of a refresh sends the re-linked rows to the cloud of
// the user signed in when they are ready, and sends nothing for a guest.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { resetDatabaseSingleton, setDatabaseName } from "../database/SQLite";
import { installFakeShell } from "../testing/fakeShell";
import { prepareCatalogInstall } from "./Catalog";
import type { LightIndexes } from "../catalogue/lightIndexes";

const cloud = vi.hoisted(() => ({ pushes: [] as Array<[unknown[], string]> }));
vi.mock("../sync/cloudSync", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../sync/cloudSync")>()),
  pushWatchlistUpdates: async (items: unknown[], userId: string) => void cloud.pushes.push([items, userId]),
}));
vi.mock("../watchlist/relink", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../watchlist/relink")>()),
  relinkWatchlist: async () => ({ relinkedItems: [{ tmdb_id: 550 }], orphanedCount: 0 }),
}));
vi.mock("../stores/Preferences", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../stores/Preferences")>()),
  getProviderHash: () => "ab".repeat(32),
}));

const EMPTY: LightIndexes = {
  movies: new Map(),
  series: new Map(),
  live: new Map(),
  categories: new Map(),
  moviesByTmdb: new Map(),
  seriesByTmdb: new Map(),
  iconPrefixes: [],
};

beforeEach(() => {
  cloud.pushes = [];
  resetDatabaseSingleton();
  setDatabaseName("0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5");
  installFakeShell({
    zoq_db_load: ({ db }) => db,
    zoq_db_execute: () => [0, 0],
    zoq_db_select: ({ query }) => (String(query).includes("FROM watchlist") ? [{ tmdb_id: 550, type: "movie" }] : []),
  });
});

describe("re-link of a refresh", () => {
  it.each([
    ["a signed-in user", "user-1", [[[{ tmdb_id: 550 }], "user-1"]]],
    ["a guest", null, []],
  ])("%s: the re-linked rows pushed = as expected", async (_label, userId, pushes) => {
    await prepareCatalogInstall(EMPTY, { allowNetwork: false, isStillCurrent: () => true, currentUserId: () => userId });
    expect(cloud.pushes).toEqual(pushes);
  });
});
