// Closing a film in Chromium against the real back end. The harness has no
// video layer, so this test stands in for the window's player: it answers the
// player's commands, and when asked to stop it reports the end of the file,
// as the embedded player does.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SHOTS, signInAsGuest, startRig } from "./support";

const rig = startRig({
  panel: { username: "viewer", password: "pw-close", catalog: { movies: 3, series: 0, live: 2, categories: 1 } },
  browser: true,
  shots: true,
});

describe("closing a film", () => {
  it("closes on the first click of the hidden close button and gives back the opaque page, with no retry behind it", async () => {
    const { page, bridged, calls, close } = await rig.open({ viewport: { width: 1366, height: 768 } });
    try {
      const props: Record<string, unknown> = { duration: 6000, "time-pos": 120, pause: false, volume: 100, mute: false };
      bridged.answers.set("zoq_mpv_init", () => "main");
      bridged.answers.set("zoq_mpv_alive", () => true);
      bridged.answers.set("zoq_mpv_tls_ready", () => true);
      bridged.answers.set("zoq_mpv_set_margins", () => null);
      bridged.answers.set("set_webview_transparent", () => null);
      bridged.answers.set("set_webview_opaque", () => null);
      bridged.answers.set("zoq_mpv_command", (args) => {
        const [first] = (args.args as unknown[]) ?? [];
        if (args.name === "get_property") return props[String(first)] ?? null;
        if (args.name === "stop")
          // The player stopped two hours before the film's end: its end of file comes with the stop.
          setTimeout(() => void bridged.emit("mpv-event-main", { event: "property-change", name: "eof-reached", data: true }), 0);
        return null;
      });
      await signInAsGuest(page, rig.server.origin, rig.panel, 60000);
      void page.evaluate(() =>
        (window as unknown as { __zoqTest: { play(r: unknown): Promise<void> } }).__zoqTest.play({
          stream_id: 1,
          name: "Film 1",
          stream_type: "movie",
          container_extension: "mp4",
        }),
      );
      await page.waitForSelector(".player-controls .player-close", { timeout: 20000 });
      await bridged.emit("mpv-event-main", { event: "property-change", name: "duration", data: 6000 });
      await bridged.emit("mpv-event-main", { event: "property-change", name: "time-pos", data: 120 });
      const button = (await page.$(".player-close"))!;
      const box = (await button.boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      // The pointer rests there until the controls hide.
      await page.waitForSelector(".player-layer.hidden", { state: "attached", timeout: 15000 });
      await page.screenshot({ path: join(SHOTS, "player-controls-hidden.png") });
      const loadsBefore = calls.filter((c) => c.cmd === "zoq_mpv_command" && c.args.name === "loadfile").length;
      expect(loadsBefore).toBe(1);

      // One press and release where the hidden button is, without moving.
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForSelector(".player-controls", { state: "detached", timeout: 15000 });
      expect(await page.evaluate(() => document.documentElement.classList.contains("player-active"))).toBe(false);
      const webview = calls.filter((c) => c.cmd === "set_webview_transparent" || c.cmd === "set_webview_opaque").map((c) => c.cmd);
      expect(webview.at(-1)).toBe("set_webview_opaque");
      // The stop's end of file is not taken for a broken stream: no error screen and no second start.
      await page.waitForTimeout(4000);
      expect(await page.$(".playback-error")).toBeNull();
      expect(calls.filter((c) => c.cmd === "zoq_mpv_command" && c.args.name === "loadfile").length).toBe(1);
      expect(await page.$(".player-controls")).toBeNull();
      // The page paints its own dark background again.
      expect(await page.evaluate(() => [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor))).toEqual([
        "rgb(2, 10, 25)",
        "rgb(2, 10, 25)",
      ]);
      await page.screenshot({ path: join(SHOTS, "player-closed.png") });
    } finally {
      await close();
    }
  }, 120000);
});
