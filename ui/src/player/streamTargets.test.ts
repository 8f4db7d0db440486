// Stream addresses of catalogue items with the catalogue's own Xtream client.
import { describe, expect, it } from "vitest";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { acceptedPlaylistUrl, buildXtreamStreamTarget } from "./streamTargets";

const client = (hlsOnly = false) => {
  const c = new XtreamApiService({ host: "http://panel.test:8080/", username: "bob", password: "a/b c?d#e%f+g" });
  return { getStreamUrl: c.getStreamUrl.bind(c), preferredLiveExtension: () => (hlsOnly ? "m3u8" : undefined) };
};
const CRED = "bob/a%2Fb%20c%3Fd%23e%25f+g";

describe("Xtream stream addresses", () => {
  it.each([
    [
      "film, extension with a dot and upper case",
      { stream_id: 1, container_extension: ".MKV" },
      false,
      `movie/${CRED}/1.MKV`,
      "MKV",
      false,
    ],
    ["film without extension", { stream_id: 2 }, false, `movie/${CRED}/2.mp4`, "mp4", false],
    ["film with an unusable extension", { stream_id: 3, container_extension: "m k v" }, false, `movie/${CRED}/3.mp4`, "mp4", false],
    ["episode with extension", { id: "44", episode_num: 1, container_extension: "mp4" }, false, `series/${CRED}/44.mp4`, "mp4", false],
    ["episode without extension", { id: 45, episode_num: 2 }, false, `series/${CRED}/45.ts`, "ts", false],
    ["channel on an HLS-only account", { stream_id: 7, stream_type: "live" }, true, `live/${CRED}/7.m3u8`, "m3u8", true],
    ["channel on any other account", { stream_id: 7, stream_type: "live" }, false, `live/${CRED}/7.ts`, "ts", true],
    [
      "channel with its own extension",
      { stream_id: 8, stream_type: "live", container_extension: "m3u8" },
      false,
      `live/${CRED}/8.m3u8`,
      "m3u8",
      true,
    ],
  ])("%s", (_name, item, hlsOnly, path, container, live) => {
    expect(buildXtreamStreamTarget(item, client(hlsOnly))).toEqual({ url: `http://panel.test:8080/${path}`, container, live });
  });

  it("gives no address for an item without ids", () => {
    expect(buildXtreamStreamTarget({ name: "nothing" }, client())).toBeNull();
  });
});

describe("playlist entries", () => {
  it.each([
    [{ source: "m3u", url: "http://cdn.test/a.ts" }, true],
    [{ source: "m3u", url: "rtsps://cam.test/feed" }, true],
    [{ source: "m3u", url: "file:///etc/passwd" }, false],
    [{ source: "m3u", url: "javascript:alert(1)" }, false],
    [{ source: "m3u", url: "http://" }, false],
    [{ source: "xtream", url: "http://cdn.test/a.ts" }, false],
    [{ source: "m3u", url: `http://cdn.test/${"a".repeat(8200)}` }, false],
  ])("%o accepted: %s", (entry, ok) => {
    expect(acceptedPlaylistUrl(entry) !== null).toBe(ok);
  });
});
