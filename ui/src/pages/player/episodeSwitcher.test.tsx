// @vitest-environment jsdom
// The in-player episode list: the season it opens on, what an item shows
// (metadata name and still, catalogue fallbacks), and the list's behaviour:
// the placeholder while the metadata season loads, the season picker,
// Escape, a chosen episode, and the memory trim after it closed.
import { act, cleanup, fireEvent, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../../testing/fakePlayer";
import type { EpisodeRecord, PlayerSeries } from "../../playback/playable";

const ep = (id: number, num: number | string | undefined, extra: Partial<EpisodeRecord> = {}): EpisodeRecord =>
  ({ id, episode_num: num, title: `Catalogue ${id}`, ...extra }) as EpisodeRecord;
const SERIES: PlayerSeries = {
  series_id: 9,
  name: "Show",
  tmdbTitle: "The Show",
  cover: "http://127.0.0.1/cover.jpg",
  tmdb: 77,
  episodes: {
    "10": [ep(1001, 1)],
    "3": [ep(301, 1), ep(302, 2, { info: { duration: "42" } })],
    "1": [ep(101, 1), ep(102, 2)],
  },
};

let fake: FakePlayer;
beforeEach(async () => {
  vi.resetModules();
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  fake = installFakePlayer();
  const { initTexts, i18n } = await import("../../i18n");
  await initTexts();
  await i18n.changeLanguage("en");
  await i18n.loadNamespaces(["details", "player"]);
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("episode list rules", () => {
  it.each([
    ["the playing episode's season", 302, "", "3"],
    ["the lowest season (by number) for an item without id", undefined, "", "1"],
    ["the season already chosen when the episode is not in the series", 999, "10", "10"],
  ])("opens on %s", async (_name, playing, selected, season) => {
    const { openingSeason, seasonKeys } = await import("./episodeSwitcher");
    expect(seasonKeys(SERIES)).toEqual(["1", "3", "10"]);
    expect(openingSeason(SERIES, playing, selected)).toBe(season);
  });

  it.each([
    [
      "the metadata name and still",
      ep(5, 2, { info: { movie_image: "http://127.0.0.1/e.jpg" } }),
      { number: 2, name: "TMDB two", image: "https://image.tmdb.org/t/p/w342/two.jpg" },
    ],
    [
      "the episode picture and title without metadata",
      ep(5, 4, { info: { movie_image: "http://127.0.0.1/e.jpg" } }),
      { name: "Catalogue 5", image: "http://127.0.0.1/e.jpg" },
    ],
    ["the series cover and number 1 for a bare episode", ep(5, undefined), { number: 1, image: SERIES.cover }],
    ["no name when neither side has one", ep(5, 4, { title: "" }), { name: null }],
    ["the info's running time before the episode's own", ep(5, 4, { info: { duration: "45" }, duration: "50" }), { duration: "45" }],
    ["the episode's own running time", ep(5, 4, { duration: 50 }), { duration: "50" }],
    ["the playing episode as active, ids compared as text", ep(7, 4), { active: true }],
  ])("an item shows %s", async (_name, episode, expected) => {
    const { episodeItemView } = await import("./episodeSwitcher");
    const tmdb = new Map([[2, { episode_number: 2, name: "TMDB two", still_path: "/two.jpg" }]]);
    expect(episodeItemView(episode, SERIES, "7", tmdb)).toMatchObject(expected);
  });
});

describe("the episode list", () => {
  async function mount(playing: EpisodeRecord | null, series: PlayerSeries | null = SERIES) {
    let release: (v: unknown) => void = () => {};
    const lookups: Array<[number, number]> = [];
    (await import("./nextEpisodeArt")).installSeasonEpisodesLookup(async (id, season) => {
      lookups.push([id, season]);
      await new Promise((r) => (release = r));
      return season === 3 ? [{ episode_number: 2, name: "Second of three" }] : [];
    });
    const { useEpisodeSwitcher } = await import("./episodeSwitcher");
    const { EpisodeSwitcher } = await import("./EpisodeSwitcher");
    const hook = renderHook(() => useEpisodeSwitcher());
    const onPlay = vi.fn();
    const view = () => (
      <EpisodeSwitcher
        isOpen={hook.result.current.isOpen}
        onClose={hook.result.current.close}
        currentSeries={series}
        currentlyPlaying={playing}
        onPlayEpisode={onPlay}
      />
    );
    const screen = render(view());
    const rerender = () => screen.rerender(view());
    const open = async () => {
      act(() => hook.result.current.toggle());
      rerender();
      await tick();
    };
    return { hook, onPlay, rerender, open, lookups, release: () => release(undefined) };
  }
  const titles = () => [...document.querySelectorAll(".episode-switcher__title")].map((e) => e.textContent);

  it("opens on the playing season with placeholders until the metadata season arrives, then plays a chosen episode", async () => {
    const m = await mount(ep(302, 2));
    expect(document.querySelector(".episode-switcher-overlay")!.hasAttribute("inert")).toBe(true);
    await m.open();
    expect(document.querySelector(".episode-switcher-overlay")!.className).toContain("is-open");
    expect(document.querySelector(".episode-switcher__series")!.textContent).toBe("The Show");
    expect(document.querySelector<HTMLSelectElement>(".episode-switcher__season")!.value).toBe("3");
    expect(m.lookups).toEqual([[77, 3]]);
    expect(titles()).toEqual(["0. Loading...", "0. Loading..."]);

    await act(async () => m.release());
    expect(titles()).toEqual(["E1 - Catalogue 301", "E2 - Second of three"]);
    expect(document.querySelector(".is-active .episode-switcher__title")!.textContent).toBe("E2 - Second of three");
    expect(document.querySelectorAll(".is-active .episode-switcher__bars")).toHaveLength(1);
    expect(document.querySelector(".is-active .episode-switcher__duration")!.textContent).toBe("42 min");

    fireEvent.change(document.querySelector(".episode-switcher__season")!, { target: { value: "1" } });
    await tick();
    expect(m.lookups.at(-1)).toEqual([77, 1]);
    await act(async () => m.release());
    expect(titles()).toEqual(["E1 - Catalogue 101", "E2 - Catalogue 102"]);

    const second = document.querySelectorAll<HTMLElement>(".episode-switcher__item")[1];
    fireEvent.keyDown(second, { key: "Enter" });
    m.rerender();
    expect(m.onPlay).toHaveBeenCalledWith(SERIES.episodes!["1"][1], SERIES);
    expect(m.hook.result.current.isOpen).toBe(false);
  });

  it("closes on Escape before the key reaches anyone else, and asks for a trim once its items have left the page", async () => {
    const m = await mount(ep(101, 1));
    await m.open();
    await act(async () => m.release());
    const later = vi.fn();
    window.addEventListener("keydown", later);
    fireEvent.keyDown(window, { key: "Escape" });
    window.removeEventListener("keydown", later);
    m.rerender();
    expect(later).not.toHaveBeenCalled();
    expect(m.hook.result.current.isOpen).toBe(false);
    await tick(399);
    expect(document.querySelectorAll(".episode-switcher__item")).toHaveLength(2);
    await tick(1);
    expect(document.querySelectorAll(".episode-switcher__item")).toHaveLength(0);
    await tick(1000);
    expect(fake.calls.filter((c) => c.cmd === "trim_memory")).toHaveLength(1);
  });

  it("shows a spinner without a series, and asks no trim after showing no episode", async () => {
    const m = await mount(ep(1, 1), null);
    await m.open();
    expect(document.querySelector(".episode-switcher__loading")!.textContent).toBe("Loading...");
    act(() => m.hook.result.current.close());
    m.rerender();
    await tick(2000);
    expect(fake.calls.filter((c) => c.cmd === "trim_memory")).toHaveLength(0);
  });
});
