// @vitest-environment jsdom
// What the overlay is told about the item playing: its series record with
// the next episode (across a season's end), the TMDB id's order of sources,
// and the title's order of fields through the real player provider.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../../testing/fakePlayer";
import type { EpisodeRecord, PlayerSeries } from "../../playback/playable";

const ep = (id: number, num: number, extra: Partial<EpisodeRecord> = {}): EpisodeRecord => ({
  id: String(id),
  episode_num: num,
  title: `Episode ${num}`,
  ...extra,
});
const series = (extra: Partial<PlayerSeries> = {}): PlayerSeries => ({
  series_id: 7,
  name: "Show",
  cover: "http://127.0.0.1/cover.jpg",
  tmdb: 300,
  tmdbTitle: "Show (TMDB)",
  episodes: {
    "1": [ep(11, 1, { container_extension: "mkv" }), ep(12, 2)],
    "2": [ep(21, 1, { container_extension: ".mp4", info: { movie_image: "http://127.0.0.1/21.jpg" } })],
  },
  ...extra,
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the series record", () => {
  it("names the series, the episode and the next one, which crosses into the next season", async () => {
    const { seriesMetadataOf } = await import("./usePlayerOverlay");
    expect(seriesMetadataOf(ep(12, 2), series())).toEqual({
      seriesId: 7,
      tmdbId: 300,
      seriesName: "Show",
      seriesNameTmdb: "Show (TMDB)",
      seriesCover: "http://127.0.0.1/cover.jpg",
      seasonNumber: 1,
      episodeNumber: 2,
      episodeTitle: "Episode 2",
      episodeId: "12",
      containerExtension: "ts",
      nextEpisode: {
        episodeId: "21",
        seasonNumber: 2,
        episodeNumber: 1,
        episodeTitle: "Episode 1",
        episodeCover: "http://127.0.0.1/21.jpg",
        containerExtension: "mp4",
      },
    });
  });

  it.each([
    ["the last episode has no next one", ep(21, 1), series(), { seasonNumber: 2, nextEpisode: null }],
    ["an episode the lists lack is in season 1, without a next one", ep(99, 4), series(), { seasonNumber: 1, nextEpisode: null }],
    [
      "the provider's TMDB id of the series comes first",
      ep(11, 1, { container_extension: "mkv" }),
      series({ xtreamInfo: { tmdb_id: "41" } }),
      { tmdbId: 41, containerExtension: "mkv" },
    ],
  ])("%s", async (_case, item, given, expected) => {
    const { seriesMetadataOf } = await import("./usePlayerOverlay");
    expect(seriesMetadataOf(item, given)).toMatchObject(expected);
  });

  it("is none for a series whose episodes are not loaded yet", async () => {
    const { seriesMetadataOf } = await import("./usePlayerOverlay");
    expect(seriesMetadataOf(ep(11, 1), series({ episodes: undefined }))).toBeNull();
  });
});

describe("the TMDB id", () => {
  it.each([
    ["the item's own", { tmdb: "5" }, series({ xtreamInfo: { tmdb_id: 6 } }), 9, 5],
    ["the provider's info of the series", {}, series({ xtreamInfo: { tmdb_id: 6, tmdb: 7 } }), 9, 6],
    ["the provider's other field", {}, series({ xtreamInfo: { tmdb: 7 } }), 9, 7],
    ["the series' own", { tmdb: 0 }, series(), 9, 300],
    ["the film whose details are open", {}, null, 9, 9],
    ["none at all", { tmdb: "x" }, series({ tmdb: undefined }), undefined, undefined],
  ])("is %s", async (_case, item, given, selected, expected) => {
    const { overlayTmdbId } = await import("./usePlayerOverlay");
    expect(overlayTmdbId(item, given, selected)).toBe(expected);
  });
});

describe("the title", () => {
  beforeEach(async () => {
    vi.resetModules();
    for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    const { initTexts, i18n } = await import("../../i18n");
    await initTexts();
    await i18n.changeLanguage("en");
    vi.useFakeTimers();
    const fake = installFakePlayer();
    fake.handlers.zoq_secret_get = () => JSON.stringify({ host: "http://127.0.0.1:9", username: "u", password: "p" });
    fake.handlers.zoq_db_load = () => {
      throw "no database in this test";
    };
  });

  it.each([
    ["the item's title first", { stream_id: 1, title: "Own title", name: "Catalogue name", container_extension: "mp4" }, "Own title"],
    ["else its name", { stream_id: 1, name: "Catalogue name", container_extension: "mp4" }, "Catalogue name"],
    ["else the playing-now text", { stream_id: 1, container_extension: "mp4" }, "Playing now"],
  ])("is %s", async (_case, item, expected) => {
    const { PlayerProvider, usePlayer } = await import("../../player/PlayerProvider");
    const { usePlayerOverlay } = await import("./usePlayerOverlay");
    let title: string | undefined;
    let play: ((i: typeof item) => Promise<void>) | undefined;
    function Probe() {
      play = usePlayer().play;
      title = usePlayerOverlay()?.title;
      return null;
    }
    render(
      <PlayerProvider>
        <Probe />
      </PlayerProvider>,
    );
    let done = false;
    void play!(item).finally(() => (done = true));
    for (let i = 0; i < 100 && !done; i++) await act(() => vi.advanceTimersByTimeAsync(50));
    expect(title).toBe(expected);
  });
});
