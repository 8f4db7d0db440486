import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import * as SQLite from "./SQLite";

const A = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const B = "1b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";

/** A back end whose zoq_db_load replies wait until the test releases them. */
function slowBackEnd() {
  const loads: Array<() => void> = [];
  const calls = installFakeShell({
    zoq_db_load: ({ db }) => new Promise((r) => loads.push(() => r(db))),
    zoq_db_execute: () => [0, 0],
    zoq_db_select: () => [],
    zoq_db_close: () => null,
  });
  return { calls, release: (i: number) => loads[i]() };
}

describe("the page's connection", () => {
  beforeEach(async () => {
    await SQLite.closeDatabaseConnection();
    SQLite.resetDatabaseName();
  });

  it("discards an open of a space that was left, but keeps the pool when the same space opens again", async () => {
    const { calls, release } = slowBackEnd();
    SQLite.setDatabaseName(A);
    const first = SQLite.getDatabase().catch((e: Error) => e.message);
    SQLite.resetDatabaseSingleton();
    const second = SQLite.getDatabase();
    release(0);
    expect(await first).toBe("[SQLite] Base fermée pendant son ouverture");
    release(1);
    expect((await second).path).toBe(`sqlite:zoqplayer_${A}.db`);
    expect(calls.filter((c) => c.cmd === "zoq_db_close")).toEqual([]);
  });

  it("closes the pool of a discarded open of another space", async () => {
    const { calls, release } = slowBackEnd();
    SQLite.setDatabaseName(A);
    const opening = SQLite.getDatabase().catch((e: Error) => e.message);
    SQLite.resetDatabaseSingleton();
    SQLite.setDatabaseName(B);
    release(0);
    expect(await opening).toBe("[SQLite] Base fermée pendant son ouverture");
    expect(calls.filter((c) => c.cmd === "zoq_db_close").map((c) => c.args)).toEqual([{ db: `sqlite:zoqplayer_${A}.db` }]);
    expect(SQLite.isDatabaseOf(B)).toBe(true);
    expect(SQLite.isDatabaseOf(A)).toBe(false);
  });

  it("keeps the handle when the connection is refreshed after the back end rewrote the file", async () => {
    const { calls, release } = slowBackEnd();
    SQLite.setDatabaseName(A);
    const opening = SQLite.getDatabase();
    release(0);
    const handle = await opening;
    const refreshing = SQLite.refreshConnection();
    await new Promise((r) => setTimeout(r, 0));
    release(1);
    await refreshing;
    expect(SQLite.getOpenDatabase()).toBe(handle);
    expect(calls.filter((c) => c.cmd === "zoq_db_load")).toHaveLength(2);
  });
});
