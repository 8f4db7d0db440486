// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../../i18n";
import { SupabaseAuthPage } from "./SupabaseAuthPage";

// The account session as the page sees it: sign-up answers as the test says.
const auth = vi.hoisted(() => ({
  signUp: vi.fn(async (_email: string, _password: string) => ({ error: null as string | null, errorKey: null as string | null })),
  signIn: vi.fn(async (_email: string, _password: string) => ({ error: null, errorKey: null })),
}));
const enterGuestMode = vi.hoisted(() => vi.fn());
vi.mock("../../session/SupabaseAuthProvider", () => ({
  useSupabaseAuth: () => ({ ...auth, enterGuestMode, sessionExpired: false }),
}));
// Whether the build has an account service; the mails are never asked for here.
const hosted = vi.hoisted(() => ({ configured: true }));
vi.mock("../../accounts/hostedClient", () => ({
  hostedConfigured: () => hosted.configured,
  hostedClient: () => {
    throw new Error("no account service in this test");
  },
}));

beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["auth", "common"]);
});
beforeEach(() => {
  localStorage.removeItem("zoq_last_signup_ts");
  auth.signUp.mockClear();
  enterGuestMode.mockClear();
  hosted.configured = true;
});
afterEach(cleanup);

const value = (id: string) => (document.getElementById(id) as HTMLInputElement | null)?.value;
const type = (id: string, text: string) => fireEvent.change(document.getElementById(id)!, { target: { value: text } });
const tab = (name: "Sign in" | "Sign up") =>
  fireEvent.click(screen.getAllByRole("button", { name }).find((b) => b.className.includes("supabase-auth__tab"))!);
const alertText = () => document.querySelector(".supabase-auth__error")?.textContent ?? null;

describe("the sign-in page's forms", () => {
  it("keeps the typed e-mail and password from sign-in to sign-up and the e-mail into the reset form", () => {
    render(<SupabaseAuthPage />);
    type("auth-email", "me@example.com");
    type("auth-password", "a long password");
    tab("Sign up");
    expect([value("auth-email"), value("auth-password"), value("auth-confirm")]).toEqual(["me@example.com", "a long password", ""]);
    tab("Sign in");
    fireEvent.click(screen.getByText("Forgot password?"));
    expect([value("auth-email"), value("auth-password")]).toEqual(["me@example.com", undefined]);
  });

  it.each([
    [{ email: "", password: "", confirm: "", terms: false }, "Email and password are required."],
    [{ email: "me@example.com", password: "short", confirm: "short", terms: true }, "Password must be at least 10 characters."],
    [{ email: "me@example.com", password: "0123456789", confirm: "012345678", terms: true }, "Passwords do not match."],
    [
      { email: "me@example.com", password: "0123456789", confirm: "0123456789", terms: false },
      "You must be at least 15 and accept the Terms of Service to create an account.",
    ],
  ])("refuses a sign-up of %j before any request", (fields, error) => {
    render(<SupabaseAuthPage initialMode="register" />);
    type("auth-email", fields.email);
    type("auth-password", fields.password);
    type("auth-confirm", fields.confirm);
    if (fields.terms) fireEvent.click(document.querySelector(".supabase-auth__terms input")!);
    fireEvent.submit(document.querySelector(".supabase-auth__form")!);
    expect(alertText()).toBe(error);
    expect(auth.signUp).not.toHaveBeenCalled();
  });

  it("asks once about a misspelled webmail domain; a new tab click forgets the question", () => {
    render(<SupabaseAuthPage initialMode="register" />);
    type("auth-email", "me@gmial.com");
    type("auth-password", "0123456789");
    type("auth-confirm", "0123456789");
    fireEvent.click(document.querySelector(".supabase-auth__terms input")!);
    fireEvent.submit(document.querySelector(".supabase-auth__form")!);
    expect(document.querySelector(".supabase-auth__suggestion strong")?.textContent).toBe("me@gmail.com");
    tab("Sign up");
    expect(document.querySelector(".supabase-auth__suggestion")).toBeNull();
    expect(auth.signUp).not.toHaveBeenCalled();
  });

  it("after a sign-up shows sign-in with the e-mail kept, the passwords emptied, the resend button and the cooldown", async () => {
    render(<SupabaseAuthPage initialMode="register" />);
    type("auth-email", "me@example.com");
    type("auth-password", "0123456789");
    type("auth-confirm", "0123456789");
    fireEvent.click(document.querySelector(".supabase-auth__terms input")!);
    await act(async () => void fireEvent.submit(document.querySelector(".supabase-auth__form")!));
    expect(auth.signUp).toHaveBeenCalledWith("me@example.com", "0123456789");
    expect(document.querySelector(".supabase-auth__success p")?.textContent).toBe(
      "Account created! Check your email to confirm, then sign in.",
    );
    expect(screen.getByText("Resend confirmation email")).toBeTruthy();
    expect([value("auth-email"), value("auth-password"), value("auth-confirm")]).toEqual(["me@example.com", "", undefined]);
    tab("Sign up");
    expect(document.querySelector(".supabase-auth__submit")?.textContent).toBe("Please wait 62s before trying again.");
    expect(Number(localStorage.getItem("zoq_last_signup_ts"))).toBeGreaterThan(0);
  });
});

describe("the sign-in page with and without an account service", () => {
  // What the page offers: the tab row, the form, the separator and the guest button.
  const offered = () => ({
    tabs: document.querySelectorAll(".supabase-auth__tab").length,
    form: document.querySelector(".supabase-auth__form") !== null,
    subtitle: document.querySelector(".supabase-auth__subtitle") !== null,
    or: document.querySelector(".supabase-auth__or") !== null,
    guest: screen.queryByRole("button", { name: "Continue without an account" }) !== null,
  });

  it.each([
    [true, "login", { tabs: 2, form: true, subtitle: true, or: true, guest: true }],
    [true, "register", { tabs: 2, form: true, subtitle: true, or: true, guest: true }],
    [false, "login", { tabs: 0, form: false, subtitle: false, or: false, guest: true }],
    // Opened for an account creation (after a guest asked for one): still the guest mode only.
    [false, "register", { tabs: 0, form: false, subtitle: false, or: false, guest: true }],
  ] as const)("with a service %s, opened in %s mode, offers %j", (configured, mode, expected) => {
    hosted.configured = configured;
    render(<SupabaseAuthPage initialMode={mode} />);
    expect(offered()).toEqual(expected);
    expect(document.getElementById("auth-email") !== null).toBe(configured);
  });

  it("without a service goes on as a guest, with the terms and privacy links still offered", () => {
    hosted.configured = false;
    render(<SupabaseAuthPage />);
    fireEvent.click(screen.getByRole("button", { name: "Continue without an account" }));
    expect(enterGuestMode).toHaveBeenCalledTimes(1);
    expect(document.querySelectorAll(".supabase-auth__footer button").length).toBe(2);
  });
});
