// @vitest-environment jsdom
// The film page's linking of similar titles on a fake clock: 1500 ms after the
// recommendations are known, with the recommendations as candidates, only for
// a catalogue that needs linking, and never after the page closed.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LightIndexes } from "../../catalogue/lightIndexes";

const state = vi.hoisted(() => ({ needs: true, calls: [] as Array<{ at: number; candidates: unknown; valid: () => boolean }> }));
vi.mock("../../metadata/titleLinking", () => ({
  needsTitleLinking: () => state.needs,
  linkSimilarTitles: async (_ix: unknown, candidates: unknown, valid: () => boolean) => (
    state.calls.push({ at: Date.now(), candidates, valid }),
    2
  ),
}));
const { useSimilarLinking, SIMILAR_LINKING_DELAY_MS } = await import("./useSimilarLinking");

const indexes = { movies: new Map() } as unknown as LightIndexes;
const RECOMMENDED = [
  { id: 949, title: "Heat", original_title: "Heat", release_date: "1995-12-15" },
  { id: 238, title: "Le Parrain", original_title: "The Godfather", release_date: "" },
  { id: 0, title: "No id" },
];

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  Object.assign(state, { needs: true, calls: [] });
});
afterEach(() => vi.useRealTimers());

describe("similar titles linked from the film page", () => {
  it("links the recommendations 1500 ms after they are known, and counts the links", async () => {
    const hook = renderHook(({ recs }) => useSimilarLinking(indexes, recs), {
      initialProps: { recs: undefined as typeof RECOMMENDED | undefined },
    });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(state.calls).toEqual([]);
    vi.setSystemTime(10_000);
    hook.rerender({ recs: RECOMMENDED });
    await act(() => vi.advanceTimersByTimeAsync(SIMILAR_LINKING_DELAY_MS - 1));
    expect(state.calls).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(state.calls.map((c) => c.at)).toEqual([10_000 + SIMILAR_LINKING_DELAY_MS]);
    expect(state.calls[0].candidates).toEqual([
      { kind: "movie", tmdbId: 949, titles: ["Heat", "Heat"], year: 1995 },
      { kind: "movie", tmdbId: 238, titles: ["Le Parrain", "The Godfather"], year: undefined },
    ]);
    expect(hook.result.current).toBe(2);
    expect(state.calls[0].valid()).toBe(true);
    hook.unmount();
    expect(state.calls[0].valid()).toBe(false); // a closed page's run stops before it writes
  });

  it("does nothing for a catalogue that needs no linking, nor for a page closed before the delay", async () => {
    state.needs = false;
    renderHook(() => useSimilarLinking(indexes, RECOMMENDED));
    state.needs = true;
    const closed = renderHook(() => useSimilarLinking(indexes, RECOMMENDED));
    closed.unmount();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(state.calls).toEqual([]);
  });
});
