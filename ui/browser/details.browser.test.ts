// The film and series pages of titles the metadata service knows nothing of,
// in Chromium against the real back end and a fixture panel on 127.0.0.1
// whose film and series answers carry their own plots.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SHOTS, signInAsGuest, startRig } from "./support";

const SERIES_PLOT = "A lighthouse keeper's logbook starts answering back.";

function panelBodies(): Record<string, string> {
  const category = (name: string) => [{ category_id: "1", category_name: name, parent_id: 0 }];
  const lists: Record<string, unknown> = {
    get_vod_categories: category("Films"),
    get_series_categories: category("Séries"),
    get_live_categories: category("Chaînes"),
    get_vod_streams: [
      {
        num: 1,
        name: "Harbour Lights (1999)",
        stream_type: "movie",
        stream_id: 1,
        stream_icon: "",
        tmdb: "",
        added: "1600000000",
        category_id: "1",
        container_extension: "mp4",
      },
    ],
    get_series: [{ num: 1, name: "The Logbook", series_id: 1, cover: "", tmdb: "", last_modified: "1600000000", category_id: "1" }],
    get_live_streams: [
      { num: 1, name: "Chaîne 1", stream_type: "live", stream_id: 1, stream_icon: "", epg_channel_id: "", category_id: "1" },
    ],
    get_vod_info: {
      info: { plot: "A harbour town waits for a ship that left in 1899." },
      movie_data: { stream_id: 1, container_extension: "mp4" },
    },
    get_series_info: {
      info: { name: "The Logbook", plot: SERIES_PLOT },
      episodes: {
        "1": [
          {
            id: "501",
            episode_num: 1,
            title: "Entry One",
            container_extension: "mkv",
            info: { duration: "00:40:00", plot: "The first entry." },
          },
        ],
      },
    },
  };
  return Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, JSON.stringify(v)]));
}

const rig = startRig({ panel: { username: "viewer", password: "pw-plot", bodies: panelBodies() }, browser: true, shots: true });

describe("detail pages without metadata", () => {
  it("show the panel's series plot above the fallback line, and the film's fallback line", async () => {
    const { page, close } = await rig.open({ viewport: { width: 1366, height: 768 } });
    try {
      await signInAsGuest(page, rig.server.origin, rig.panel, 60000);
      await page.waitForSelector(".dashboard-mode-switch", { timeout: 30000 });
      await page.click(".dashboard-mode-btn[data-mode=series]");
      await page.click(".iptv-category-section .carousel-card[aria-label='The Logbook']", { timeout: 20000 });
      await page.waitForSelector(".series-detail-page.state-fallback .episode-card", { timeout: 20000 });
      await expect
        .poll(() => page.$$eval(".series-detail-page .detail-overview", (e) => e.map((x) => x.textContent)), { timeout: 10000 })
        .toEqual([SERIES_PLOT, "No additional information available on TMDB."]);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SHOTS, "detail-series-without-metadata.png") });
      await page.click(".detail-back-btn");
      await page.waitForSelector(".series-detail-page", { state: "detached" });

      // A film: the page gives the fallback line only.
      await page.click(".dashboard-mode-btn[data-mode=films]");
      await page.click(".iptv-category-section .carousel-card[aria-label^='Harbour Lights']", { timeout: 20000 });
      await page.waitForSelector(".movie-detail-page.state-fallback", { timeout: 20000 });
      expect(await page.$$eval(".movie-detail-page .detail-overview", (e) => e.map((x) => x.textContent))).toEqual([
        "No additional information available on TMDB.",
      ]);
    } finally {
      await close();
    }
  }, 120000);
});
