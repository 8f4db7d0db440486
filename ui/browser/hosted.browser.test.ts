// Sign-up, sign-in, profiles and a registered source with the hosted account
// service's local stand-in, the real back end and a panel on 127.0.0.1.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { APP_VERSION, MD_SIZE, SHELL_PLATFORM, SHOTS, buttonSize, hostedPresent, startRig } from "./support";

describe.skipIf(!hostedPresent)("with the hosted account service", () => {
  const rig = startRig({
    hosted: true,
    panel: { username: "viewer", password: "s3cr&t P@ss" },
    browser: true,
    shots: true,
    timeout: 120000,
  });

  const seam = (path: string, init: RequestInit = {}) =>
    fetch(`${rig.hosted.url}/__test/${path}`, {
      ...init,
      headers: { apikey: rig.hosted.anonKey, "content-type": "application/json", ...(init.headers ?? {}) },
    });

  async function openPage(context?: BrowserContext) {
    const opened = await rig.open({
      context,
      prepare: (ctx) =>
        ctx.addInitScript(
          ([url, key]) => {
            Object.assign(globalThis, { __ZOQ_TEST_HOSTED_URL__: url, __ZOQ_TEST_HOSTED_KEY__: key });
          },
          [rig.hosted.url, rig.hosted.anonKey],
        ),
    });
    const logs: string[] = [];
    opened.page.on("console", (m) => logs.push(m.text()));
    const { page, calls, harness } = opened;
    return { page, calls, harness, logs, context: opened.context, close: () => opened.close() };
  }

  async function signIn(page: Page, email: string, password: string) {
    await page.fill("#auth-email", email);
    await page.fill("#auth-password", password);
    await page.click(".supabase-auth__submit");
  }

  async function confirmMail(email: string) {
    const mails = (await (await seam(`mails?to=${encodeURIComponent(email)}`)).json()) as Array<{ type: string; link: string }>;
    const signup = mails.find((m) => m.type === "signup");
    if (!signup) throw new Error(`no sign-up mail for ${email}`);
    await fetch(signup.link, { redirect: "manual" });
  }

  it("registers with the sign-up cooldown, signs in, chooses Profile 1, registers an Xtream account and signs out", async () => {
    const email = `first-${Date.now()}@example.com`;
    const password = "correct horse 1";
    const p = await openPage();
    await p.page.clock.install();
    await p.page.goto(rig.server.origin + "/");
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    // With a service the page offers both accounts and the guest mode, its
    // buttons (left at the button's default size) in the md size.
    await p.page.screenshot({ path: join(SHOTS, "sign-in.png") });
    expect(await p.page.$$eval(".supabase-auth__tab", (els) => els.map((e) => e.textContent))).toEqual(["Sign in", "Sign up"]);
    for (const selector of [".supabase-auth__submit", ".supabase-auth__guest"])
      expect(await buttonSize(p.page, selector), selector).toEqual(MD_SIZE);

    // Register: the password rules come before any request.
    await p.page.click(".supabase-auth__tab >> nth=1");
    await p.page.fill("#auth-email", email);
    await p.page.fill("#auth-password", "123456789");
    await p.page.fill("#auth-confirm", "123456789");
    await p.page.check(".supabase-auth__terms input");
    await p.page.click(".supabase-auth__submit");
    expect(await p.page.textContent(".supabase-auth__error")).toBe("Password must be at least 10 characters.");
    await p.page.fill("#auth-password", password);
    await p.page.fill("#auth-confirm", password);
    await p.page.click(".supabase-auth__submit");
    await p.page.waitForSelector(".supabase-auth__success");
    expect(await p.page.textContent(".supabase-auth__success p")).toBe("Account created! Check your email to confirm, then sign in.");
    expect(await p.page.inputValue("#auth-email")).toBe(email);

    // The register tab now waits 62 s, counted down by the page's clock.
    await p.page.click(".supabase-auth__tab >> nth=1");
    await expect.poll(() => p.page.textContent(".supabase-auth__submit")).toBe("Please wait 62s before trying again.");
    expect(await p.page.isDisabled(".supabase-auth__submit")).toBe(true);
    await p.page.clock.runFor(20_000);
    await expect.poll(() => p.page.textContent(".supabase-auth__submit")).toBe("Please wait 42s before trying again.");
    await p.page.clock.runFor(43_000);
    await expect.poll(() => p.page.textContent(".supabase-auth__submit")).toBe("Create account");

    // Sign in once the address is confirmed.
    await confirmMail(email);
    await p.page.click(".supabase-auth__tab >> nth=0");
    await signIn(p.page, email, password);
    await p.page.waitForSelector("[data-page-state=ProfileSelectorPage]", { timeout: 30000 });
    expect(
      await p.page.$$eval(".profile-card:not(.profile-card--new) .profile-card__name", (els) => els.map((e) => e.textContent)),
    ).toEqual(["Profile 1"]);
    await expect.poll(() => p.calls.filter((c) => c.cmd === "plugin:window|show").length).toBe(1);
    const userId = await p.page.evaluate(
      () =>
        (window as unknown as { __zoqModules: { LocalSpace: { currentSpace(): { id: string } } } }).__zoqModules.LocalSpace.currentSpace()
          .id,
    );

    await p.page.click(".profile-card >> nth=0");
    await p.page.waitForSelector("[data-page-state=XtreamLoginPage]");
    await p.page.fill("#source-host", rig.panel.host);
    await p.page.fill("#source-username", rig.panel.username);
    await p.page.fill("#source-password", rig.panel.password);
    await p.page.click(".xtream-login__submit");
    await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
    expect(p.calls.some((c) => c.cmd === "iptv_fetch" && String(c.args.url).startsWith(`${rig.panel.host}/player_api.php?`))).toBe(true);
    const stored = (await p.harness.call("zoq_secret_get", { user: `iptv_credentials_${userId}` })) as { ok: string };
    expect(JSON.parse(stored.ok)).toEqual({ host: rig.panel.host, username: rig.panel.username, password: rig.panel.password });

    // Signing out closes the account's space.
    await p.page.click(".logout-button");
    await p.page.click(".confirm-modal-actions button:last-child");
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    await expect
      .poll(() => p.calls.filter((c) => c.cmd === "zoq_db_close").map((c) => c.args))
      .toContainEqual({ db: `sqlite:zoqplayer_${userId}.db` });
    expect(await p.page.$(".supabase-auth__error")).toBeNull();
    await p.close();
  }, 180000);

  it("shows the active profile in the settings offline, and a rename reaches the root's profiles", async () => {
    const email = `rename-${Date.now()}@example.com`;
    const password = "correct horse 2";
    const p = await openPage();
    try {
      await p.page.goto(rig.server.origin + "/");
      await p.page.click(".supabase-auth__tab >> nth=1");
      await p.page.fill("#auth-email", email);
      await p.page.fill("#auth-password", password);
      await p.page.fill("#auth-confirm", password);
      await p.page.check(".supabase-auth__terms input");
      await p.page.click(".supabase-auth__submit");
      await p.page.waitForSelector(".supabase-auth__success");
      await confirmMail(email);
      await p.page.click(".supabase-auth__tab >> nth=0");
      await signIn(p.page, email, password);
      await p.page.click(".profile-card >> nth=0", { timeout: 30000 });
      await p.page.fill("#source-host", rig.panel.host);
      await p.page.fill("#source-username", rig.panel.username);
      await p.page.fill("#source-password", rig.panel.password);
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
      const profileValue = "[data-section=account] .settings-account-block >> nth=0 >> .settings-row__value";
      const openAccount = async () => {
        await p.page.locator(".sidebar-nav .nav-item").nth(4).click();
        await p.page.click("[data-section-item=account]");
        await p.page.waitForSelector("[data-section=account]");
      };

      // Offline, the section still names the profile the root chose. The
      // settings' code is loaded first: offline, this test's page server is
      // out of reach too (the window serves it from the program itself).
      await openAccount();
      await p.page.locator(".sidebar-nav .nav-item").nth(1).click();
      await p.page.waitForSelector("[data-page=settings]", { state: "detached" });
      await p.context.setOffline(true);
      await openAccount();
      expect(await p.page.textContent(profileValue)).toBe("Profile 1");
      await p.page.screenshot({ path: join(SHOTS, "settings-account-offline-en.png") });
      await p.context.setOffline(false);

      await p.page.click('[data-section=account] .settings-account-block >> nth=0 >> button:has-text("Change")');
      await p.page.fill("#profile-name", "Living room");
      await p.page.click('[data-section=account] .settings-account-block >> nth=0 >> button:has-text("Save")');
      await p.page.waitForSelector("[data-section=account] .settings-success-line");
      expect(await p.page.textContent(profileValue)).toBe("Living room");
      // Another tab and back: the page is rebuilt from what the root holds, which read its profiles again.
      await p.page.locator(".sidebar-nav .nav-item").nth(1).click();
      await p.page.waitForSelector("[data-page=settings]", { state: "detached" });
      await openAccount();
      await expect.poll(() => p.page.textContent(profileValue)).toBe("Living room");
    } finally {
      await p.close();
    }
  }, 180000);

  it("creates exactly one Profile 1 and one heartbeat row when two devices sign in to a new account at once", async () => {
    const email = `twice-${Date.now()}@example.com`;
    const password = "correct horse 2";
    const created = await fetch(`${rig.hosted.url}/auth/v1/signup`, {
      method: "POST",
      headers: { apikey: rig.hosted.anonKey, "content-type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    expect(created.ok).toBe(true);
    await confirmMail(email);
    const devices = [await openPage(), await openPage()];
    for (const d of devices) await d.page.goto(rig.server.origin + "/");
    await Promise.all(devices.map((d) => d.page.waitForSelector("[data-page-state=SupabaseAuthPage]")));
    await Promise.all(devices.map((d) => signIn(d.page, email, password)));
    for (const d of devices) {
      await d.page.waitForSelector("[data-page-state=ProfileSelectorPage]", { timeout: 30000 });
      expect(
        await d.page.$$eval(".profile-card:not(.profile-card--new) .profile-card__name", (els) => els.map((e) => e.textContent)),
      ).toEqual(["Profile 1"]);
    }
    const rows = await devices[0].page.evaluate(async () => {
      const m = (
        window as unknown as {
          __zoqModules: { hosted: { hostedClient(): { from(t: string): { select(c: string): Promise<{ data: unknown[] }> } } } };
        }
      ).__zoqModules;
      return (await m.hosted.hostedClient().from("user_profiles").select("display_name, avatar_color, is_active")).data;
    });
    expect(rows).toEqual([{ display_name: "Profile 1", avatar_color: "#F4A8A8", is_active: true }]);

    // Each device's sign-in left its heartbeat: one row for the user, as that user reads it.
    const heartbeats = () =>
      devices[1].page.evaluate(async () => {
        const m = (
          window as unknown as {
            __zoqModules: { hosted: { hostedClient(): { from(t: string): { select(c: string): Promise<{ data: unknown[] | null }> } } } };
          }
        ).__zoqModules;
        return (await m.hosted.hostedClient().from("app_heartbeat").select("user_id, app_version, platform, last_seen_at")).data;
      });
    const userId = await devices[1].page.evaluate(
      () =>
        (window as unknown as { __zoqModules: { LocalSpace: { currentSpace(): { id: string } } } }).__zoqModules.LocalSpace.currentSpace()
          .id,
    );
    await expect.poll(async () => ((await heartbeats()) ?? []).length, { timeout: 30000 }).toBe(1);
    const [beat] = (await heartbeats()) as Array<{ user_id: string; app_version: string; platform: string; last_seen_at: string }>;
    expect(beat).toMatchObject({ user_id: userId, app_version: APP_VERSION, platform: SHELL_PLATFORM });
    expect(Math.abs(Date.now() - Date.parse(beat.last_seen_at))).toBeLessThan(15 * 60_000);
    expect(devices.flatMap((d) => d.logs).filter((l) => l.startsWith("[Heartbeat]"))).toEqual([]);
    for (const d of devices) await d.close();
  }, 180000);

  it("keeps the session through a renewal answered 500 and ends it with the expired notice on refresh_token_not_found", async () => {
    const email = `renew-${Date.now()}@example.com`;
    const password = "correct horse 3";
    await fetch(`${rig.hosted.url}/auth/v1/signup`, {
      method: "POST",
      headers: { apikey: rig.hosted.anonKey, "content-type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    await confirmMail(email);
    const p = await openPage();
    await p.page.clock.install();
    await p.page.goto(rig.server.origin + "/");
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    await signIn(p.page, email, password);
    await p.page.waitForSelector("[data-page-state=ProfileSelectorPage]", { timeout: 30000 });
    const refresh = () =>
      p.page.evaluate(async () => {
        const m = (
          window as unknown as {
            __zoqModules: { hosted: { hostedClient(): { auth: { refreshSession(): Promise<{ error: { code?: string } | null }> } } } };
          }
        ).__zoqModules;
        const { error } = await m.hosted.hostedClient().auth.refreshSession();
        return error ? { code: error.code ?? null } : null;
      });

    await seam("refresh-failures", { method: "POST", body: JSON.stringify({ status: 500, times: 1 }) });
    await refresh();
    expect(await p.page.$("[data-page-state=ProfileSelectorPage]")).not.toBeNull();
    expect(
      p.logs.some(
        (l) =>
          l.startsWith("[auth] Renouvellement de session sans réponse claire (HTTP 500") &&
          l.endsWith(") : session gardée, nouvel essai plus tard"),
      ),
    ).toBe(true);

    // A refusal ends the session once the access token has run out (two hours later on the page's clock).
    await seam("refresh-failures", { method: "POST", body: JSON.stringify({ status: 400, code: "refresh_token_not_found", times: 5 }) });
    await p.page.clock.fastForward(2 * 3600_000);
    await refresh();
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    expect(await p.page.textContent(".supabase-auth__error")).toBe("Your session has expired. Please sign in again.");
    expect(
      p.logs.some((l) =>
        l.startsWith("[auth] Session perdue sans déconnexion demandée : renouvellement refusé (HTTP 400, refresh_token_not_found"),
      ),
    ).toBe(true);
    await seam("seams", { method: "DELETE" });
    await p.close();
  }, 180000);
});
