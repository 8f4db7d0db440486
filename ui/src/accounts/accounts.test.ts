import { describe, expect, it } from "vitest";
import { authErrorKey } from "./authErrors";
import { emailSuggestion } from "./emailTypos";
import { needsActivation, type Profile } from "./ProfileService";

describe("authentication error keys", () => {
  it.each<[unknown, string]>([
    [{ code: "invalid_credentials", message: "x" }, "auth:auth_error_invalid_credentials"],
    [{ code: "email_exists" }, "auth:auth_error_user_exists"],
    [{ code: "refresh_token_not_found" }, "auth:auth_error_session_expired"],
    [{ name: "AuthSessionMissingError" }, "auth:auth_error_session_expired"],
    [{ code: "validation_failed", message: "Unable to validate EMAIL address" }, "auth:auth_error_email_invalid"],
    [{ code: "validation_failed", message: "bad" }, "auth:auth_error_generic"],
    [{ name: "AuthRetryableFetchError", status: 503 }, "auth:auth_error_server_unavailable"],
    [{ name: "AuthRetryableFetchError", status: 0 }, "auth:auth_error_offline"],
    [{ name: "FunctionsFetchError" }, "auth:auth_error_offline"],
    ["TypeError: Failed to fetch", "auth:auth_error_offline"],
    [{ message: "Network Error" }, "auth:auth_error_offline"],
    [{ message: "a networkerror happened" }, "auth:auth_error_offline"],
    [{ message: "slow", status: 429 }, "auth:auth_error_rate_limit"],
    [{ message: "Invalid login credentials" }, "auth:auth_error_invalid_credentials"],
    [{ message: "Email not confirmed" }, "auth:auth_error_email_not_confirmed"],
    [{ code: "something_new" }, "auth:auth_error_generic"],
  ])("%j gives %s", (err, key) => {
    expect(authErrorKey(err)).toBe(key);
  });
});

describe("profiles and e-mail suggestions", () => {
  const row = (id: string, is_active: boolean): Profile => ({
    id,
    user_id: "u",
    display_name: id,
    avatar_color: "#F4A8A8",
    is_active,
    created_at: "",
    updated_at: "",
  });
  it.each<[Profile[], string, boolean]>([
    [[row("a", true), row("b", false)], "a", false],
    [[row("a", true), row("b", false)], "b", true],
    [[row("a", false)], "a", true],
    [[row("a", true), row("b", true)], "a", true],
  ])("activation needed for %j choosing %s: %s", (profiles, id, needed) => {
    expect(needsActivation(profiles, id)).toBe(needed);
  });

  it.each([
    ["me@gmial.com", "me@gmail.com"],
    ["me@Hotmail.CON ", "me@hotmail.com"],
    ["me@gmail.com", null],
    ["@gmial.com", null],
    ["a@b@gmial.com", null],
  ])("suggests for %j: %j", (email, suggestion) => {
    expect(emailSuggestion(email)).toBe(suggestion);
  });
});
