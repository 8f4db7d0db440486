// @vitest-environment jsdom
// The dashboard's background title linking on a fake clock: the first run 4 s
// after the rows are loaded, the retries after 8 and 18 s while the lists
// were not gathered, then the week's novelties once through.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LightIndexes } from "../../catalogue/lightIndexes";

const runs = vi.hoisted(() => ({
  at: [] as number[],
  linked: [] as number[],
  gathered: false,
  needs: true,
  arrivals: 0,
  arrivalCalls: [] as Array<{ at: number; indexes: unknown; valid: () => boolean }>,
  arrivalsLinked: 2,
}));
vi.mock("../../metadata/titleLinking", () => ({
  needsTitleLinking: () => runs.needs,
  dashboardListsGathered: () => runs.gathered,
  linkDashboardTitles: async () => (runs.at.push(Date.now()), runs.linked.shift() ?? 0),
  linkNewArrivals: async (indexes: unknown, valid: () => boolean) => (
    (runs.arrivals += 1),
    runs.arrivalCalls.push({ at: Date.now(), indexes, valid }),
    runs.arrivalsLinked
  ),
}));
const { useTitleLinking } = await import("./useTitleLinking");

const indexes = { movies: new Map() } as unknown as LightIndexes;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  Object.assign(runs, { at: [], linked: [], gathered: false, needs: true, arrivals: 0, arrivalCalls: [], arrivalsLinked: 2 });
});
afterEach(() => vi.useRealTimers());

describe("background title linking of the dashboard", () => {
  it.each([
    ["nothing gathered yet: retried after 8 and 18 s", { gathered: false, linked: [] }, [4000, 12000, 30000]],
    ["lists gathered: once", { gathered: true, linked: [] }, [4000]],
    ["linked some: once", { gathered: false, linked: [3] }, [4000]],
  ])("%s", async (_label, state, expected) => {
    Object.assign(runs, state);
    const onNew = vi.fn();
    const hook = renderHook(({ loading }) => useTitleLinking(indexes, loading, onNew), { initialProps: { loading: true } });
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(runs.at).toEqual([]); // nothing while the rows load
    hook.rerender({ loading: false });
    expect(hook.result.current).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(runs.at.map((t) => t - 10_000)).toEqual(expected);
    expect([runs.arrivals, onNew.mock.calls.length, hook.result.current]).toEqual([1, 1, false]);
    hook.unmount();
  });

  it("a catalogue that needs no linking runs once, without the novelties; an unmount stops the waits", async () => {
    runs.needs = false;
    const hook = renderHook(() => useTitleLinking(indexes, false, () => {}));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect([runs.at, runs.arrivals]).toEqual([[4000], 0]);
    runs.needs = true;
    const again = renderHook(() => useTitleLinking({ movies: new Map() } as unknown as LightIndexes, false, () => {}));
    again.unmount();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(runs.at).toHaveLength(1);
    hook.unmount();
  });

  it("runs the novelties on the dashboard's own indexes right after the list linking; none linked redraws nothing", async () => {
    Object.assign(runs, { gathered: true, arrivalsLinked: 0 });
    const onNew = vi.fn();
    const hook = renderHook(() => useTitleLinking(indexes, false, onNew));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(runs.arrivalCalls.map((c) => [c.at, c.indexes])).toEqual([[4000, indexes]]);
    expect(onNew).not.toHaveBeenCalled();
    expect(runs.arrivalCalls[0].valid()).toBe(true);
    hook.unmount();
    expect(runs.arrivalCalls[0].valid()).toBe(false); // a left dashboard's run stops
  });
});
