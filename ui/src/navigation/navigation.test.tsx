// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setDevLogSink } from "../stores/devLog";
import { installFakeShell } from "../testing/fakeShell";
import { NavigationProvider, useNavigation, type CategoryDetail } from "./NavigationProvider";
import { onCalmMoment } from "./pageHooks";

const filmA = { stream_id: 1, name: "A" };
const filmB = { stream_id: 2, name: "B" };
const seriesS = { series_id: 9, name: "S" };
const categoryC: CategoryDetail = { categoryId: "5", categoryName: "C", items: [], type: "movies" };

function nav() {
  return renderHook(() => useNavigation(), { wrapper: NavigationProvider }).result;
}

afterEach(cleanup);

describe("back stack", () => {
  it("dashboard → film A → film B → back → back returns to A, then to the dashboard", () => {
    const r = nav();
    act(() => r.current.navigateToMovie(1, [filmA]));
    act(() => r.current.navigateToMovie(2, [filmB]));
    act(() => r.current.goBack());
    expect(r.current.selectedMovie).toEqual({ tmdbId: 1, versions: [filmA] });
    act(() => r.current.goBack());
    expect(r.current.selectedMovie).toBeNull();
    expect(r.current.navigationStack).toEqual([]);
    expect(r.current.activeTab).toBe("dashboard");
  });

  it("category C → film A keeps C under the film; back restores C alone; closing the film shows C", () => {
    const r = nav();
    act(() => r.current.navigateToCategory(categoryC));
    act(() => r.current.navigateToMovie(1, [filmA]));
    expect(r.current.categoryDetail).toEqual(categoryC);
    act(() => r.current.closeMovieDetail());
    expect(r.current.categoryDetail).toEqual(categoryC);
    act(() => r.current.navigateToMovie(1, [filmA]));
    act(() => r.current.goBack());
    expect(r.current.selectedMovie).toBeNull();
    expect(r.current.categoryDetail).toEqual(categoryC);
  });

  it("film A → series S → back shows A and closes S; back with an empty stack closes everything", () => {
    const r = nav();
    act(() => r.current.navigateToMovie(1, [filmA]));
    act(() => r.current.navigateToSeries(seriesS));
    expect(r.current.selectedMovie).toBeNull();
    act(() => r.current.goBack());
    expect(r.current.selectedMovie?.tmdbId).toBe(1);
    expect(r.current.selectedSeries).toBeNull();
    act(() => r.current.goBack());
    expect(r.current.selectedMovie).toBeNull();
  });

  it("a tab change closes the details, empties the stack and is a calm moment", () => {
    const calm = vi.fn();
    const stop = onCalmMoment(calm);
    const r = nav();
    act(() => r.current.navigateToMovie(1, [filmA]));
    act(() => r.current.navigateToMovie(2, [filmB]));
    act(() => r.current.navigateToMovie(3, [filmA]));
    expect(r.current.navigationStack).toHaveLength(2);
    act(() => r.current.setActiveTab("live"));
    expect(r.current).toMatchObject({ activeTab: "live", selectedMovie: null, navigationStack: [] });
    expect(calm).toHaveBeenCalledTimes(1);
    stop();
  });

  it("throws a named error outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useNavigation())).toThrow("useNavigation must be used within a NavigationProvider");
  });
});

describe("memory policy", () => {
  afterEach(() => {
    setDevLogSink(null);
    vi.useRealTimers();
  });

  it("three page changes within a second trim the web view once: the others are ignored while the 3 s cycle runs", async () => {
    vi.useFakeTimers();
    // The back end's cycle: Low, 3 s, then Normal.
    const calls = installFakeShell({ trim_memory: () => new Promise((r) => setTimeout(() => r("done"), 3000)) });
    const lines: string[] = [];
    setDevLogSink((category, message) => category === "memory" && lines.push(message));
    const r = nav();
    const trims = () => calls.filter((c) => c.cmd === "trim_memory").length;
    act(() => r.current.setActiveTab("live"));
    await act(() => vi.advanceTimersByTimeAsync(400));
    act(() => r.current.navigateToMovie(1, [filmA]));
    await act(() => vi.advanceTimersByTimeAsync(400));
    act(() => r.current.goBack());
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(trims()).toBe(1);
    expect(lines.filter((l) => l === "⏭ Purge ignorée (déjà en cours) — source: page-change")).toHaveLength(2);
    // Once the cycle is over, the next page change trims again.
    act(() => r.current.setActiveTab("dashboard"));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(trims()).toBe(2);
  });
});
