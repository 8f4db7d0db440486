// The page in Chromium against the real back end (zoq-harness).
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SHOTS, startRig } from "./support";
import { UpdateServer } from "./updateServer";

const rig = startRig({ keyring: false, browser: true, shots: true });

async function openPage(width = 1600, height = 900, harnessEnv: Record<string, string> = {}) {
  const { bridged, close } = await rig.open({
    viewport: { width, height },
    harnessEnv,
    prepare: (context) => context.addInitScript((dsn) => ((globalThis as Record<string, unknown>).__ZOQ_TEST_DSN__ = dsn), rig.server.dsn),
  });
  const requests: string[] = [];
  bridged.page.on("request", (r) => requests.push(r.url()));
  await bridged.page.goto(rig.server.origin + "/");
  await bridged.page.waitForSelector("[data-page-state]");
  return {
    ...bridged,
    page: bridged.page,
    calls: bridged.calls,
    requests,
    close: () => close(),
  };
}

describe("page against zoq-harness", () => {
  it("starts in order: texts loaded, first stable screen drawn, window shown once", async () => {
    const p = await openPage();
    // No hosted service configured: the first stable screen is the sign-in page, guest mode only.
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    expect(await p.page.textContent(".supabase-auth__guest-hint")).toBe("Everything stays on this device, nothing is sent to Zoq.");
    await p.page.waitForFunction(() => performance.getEntriesByName("zoq:first-screen").length === 1);
    await expect
      .poll(() => p.calls.filter((c) => c.cmd === "plugin:window|show"))
      .toEqual([{ cmd: "plugin:window|show", args: { label: "main" } }]);
    // The page's text is drawn in the embedded Inter, loaded from the page's own files.
    await p.page.evaluate(() => document.fonts.ready);
    const fonts = await p.page.evaluate(() => ({
      family: getComputedStyle(document.querySelector(".supabase-auth__guest-hint")!).fontFamily,
      interLoaded: [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Inter" && f.status === "loaded"),
      faces: document.fonts.size,
    }));
    expect(fonts).toEqual({ family: expect.stringMatching(/^"?Inter"?/), interLoaded: true, faces: 37 });
    expect(p.requests.some((u) => /inter-latin-400-normal.*\.woff2$/.test(u))).toBe(true);
    // Only the page's own files are fetched: no font or script from elsewhere.
    expect(p.requests.filter((u) => !u.startsWith(rig.server.origin))).toEqual([]);
    await p.close();
  });

  it("carries a command to the back end, its reply and its event back; refuses an ungranted command", async () => {
    const p = await openPage();
    const result = await p.page.evaluate(async () => {
      const ipc = (
        window as unknown as {
          __ZOQ_IPC__: { invoke(c: string, a: unknown): Promise<unknown>; addHandler(f: (e: unknown) => void): number };
        }
      ).__ZOQ_IPC__;
      const events: unknown[] = [];
      const handler = ipc.addHandler((e) => events.push(e));
      await ipc.invoke("plugin:event|listen", { event: "ingest-progress", target: { kind: "Any" }, handler });
      let reply: unknown;
      try {
        reply = {
          ok: await ipc.invoke("ingest_catalog", {
            host: "http://127.0.0.1:9",
            username: "u",
            password: "p",
            dbName: "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db",
            dnsProvider: "system",
          }),
        };
      } catch (err) {
        reply = { err };
      }
      await new Promise((r) => setTimeout(r, 200));
      let denied = "";
      try {
        await ipc.invoke("plugin:fs|read_file", { path: "/etc/passwd" });
      } catch (err) {
        denied = String(err);
      }
      return { reply, events, denied };
    });
    expect(result.reply).toBeDefined();
    expect(result.events).toContainEqual(
      expect.objectContaining({ event: "ingest-progress", payload: { phase: "fetch", status: "started" } }),
    );
    expect(result.denied).toBe("Command plugin:fs|read_file not allowed by ACL");
    await p.close();
  });

  it("contains a render error in its boundary and sends one scrubbed report to the stand-in", async () => {
    const before = rig.server.reports.length;
    const p = await openPage();
    await p.page.evaluate(() => (window as unknown as { __zoqTest: { renderFault(): void } }).__zoqTest.renderFault());
    await p.page.waitForSelector("#test-fault .error-boundary");
    expect(await p.page.textContent("#test-fault .error-boundary__title")).toBe("Something went wrong");
    await expect
      .poll(() => rig.server.reports.slice(before).filter((r) => r.body.includes('"type":"event"')).length, { timeout: 10000 })
      .toBe(1);
    await new Promise((r) => setTimeout(r, 1000));
    const reports = rig.server.reports.slice(before).filter((r) => r.body.includes('"type":"event"'));
    expect(reports).toHaveLength(1);
    const body = reports[0].body;
    expect(body).toContain("[fournisseur]");
    for (const secret of ["s3cret", "tester", "panel.example"]) expect(body).not.toContain(secret);
    await p.page.screenshot({ path: join(SHOTS, "error-boundary.png") });
    await p.close();
  });

  it("lays the main shell's session error banner over the views: the shell under it does not move", async () => {
    const p = await openPage();
    // The main shell's frame as the root lays it out, with its style sheet.
    const places = await p.page.evaluate(() => {
      const host = document.createElement("div");
      host.style.cssText = "position: fixed; inset: 0; z-index: 99999";
      host.innerHTML = '<div class="container"><div class="tab-transition-overlay"></div><div class="main-ui"><main></main></div></div>';
      document.body.append(host);
      const place = () => {
        const r = host.querySelector(".main-ui")!.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      };
      const before = place();
      const banner = document.createElement("div");
      banner.className = "session-error-banner";
      banner.innerHTML = "<span>Connection failed.</span><button>✕</button>";
      host.querySelector(".container")!.prepend(banner);
      const after = place();
      const shown = banner.getBoundingClientRect();
      host.remove();
      return { before, after, banner: { top: shown.top, centre: shown.left + shown.width / 2 } };
    });
    expect(places.after).toEqual(places.before);
    expect(places.banner).toEqual({ top: expect.any(Number), centre: 800 });
    expect(places.banner.top).toBeLessThan(100);
    await p.close();
  });

  it.each([
    [1366, "14px"],
    [1367, "16px"],
    [2560, "17px"],
  ])("at %i px wide the root font is %s", async (width, size) => {
    const p = await openPage(width, 900);
    expect(await p.page.evaluate(() => getComputedStyle(document.documentElement).fontSize)).toBe(size);
    await p.page.screenshot({ path: join(SHOTS, `sign-in-${width}.png`) });
    await p.close();
  });

  it("finds the signed update through the back end and runs the update banner to its end", async () => {
    const updates = new UpdateServer();
    await updates.start();
    const p = await openPage(1600, 900, updates.harnessEnv);
    try {
      await p.page.evaluate(() => (window as unknown as { __zoqTest: { mountUpdateNotice(): void } }).__zoqTest.mountUpdateNotice());
      // The provider's silent check runs 5 s after mounting; the back end reads
      // and verifies the signed manifest, and the banner offers the version.
      const banner = p.page.locator("#test-update .update-notification");
      await banner.waitFor({ timeout: 30000 });
      expect(await banner.locator("strong").textContent()).toBe("Update available");
      expect(await banner.locator(".update-notification__version").textContent()).toBe(`Version ${updates.version} is ready`);
      expect(updates.requests.length).toBeGreaterThan(0);
      expect(new Set(updates.requests)).toEqual(new Set(["/updates/latest.json"]));
      await p.page.screenshot({ path: join(SHOTS, "update-available.png") });

      // "Update now" asks the updater to install; this platform runs no
      // installer, so the banner ends in its download error with a retry.
      await banner.getByRole("button", { name: "Update now" }).click();
      await banner.locator(".update-notification__error-reason").waitFor({ timeout: 30000 });
      expect(await banner.locator("strong").textContent()).toBe("Update error");
      expect(await banner.locator(".update-notification__error-detail").textContent()).toBe(
        "The update could not be downloaded or installed. Try again; if the problem persists, download it from the Zoq website.",
      );
      expect(await banner.locator(".update-notification__error-reason").textContent()).toBe(
        "Installing updates is not supported on this platform",
      );
      expect(await banner.getByRole("button").allTextContents()).toEqual(["Try again", "Later"]);
      const installs = p.calls.filter((c) => c.cmd === "plugin:updater|download_and_install");
      expect(installs).toHaveLength(1);
      expect(installs[0].args).toEqual({ onEvent: expect.any(String), rid: expect.any(Number) });
      await p.page.screenshot({ path: join(SHOTS, "update-error.png") });

      // "Try again" asks once more for the same update and hears the same answer.
      await banner.getByRole("button", { name: "Try again" }).click();
      await expect.poll(() => p.calls.filter((c) => c.cmd === "plugin:updater|download_and_install").length).toBe(2);
      await banner.locator(".update-notification__error-reason").waitFor();
      expect(await banner.locator(".update-notification__error-reason").textContent()).toBe(
        "Installing updates is not supported on this platform",
      );
      expect(p.calls.filter((c) => c.cmd === "plugin:updater|download_and_install")[1].args.rid).toBe(installs[0].args.rid);

      // "Later" hides it.
      await banner.getByRole("button", { name: "Later" }).click();
      await p.page.locator("#test-update .update-notification").waitFor({ state: "detached" });
    } finally {
      await p.close();
      await updates.stop();
    }
  });
});
