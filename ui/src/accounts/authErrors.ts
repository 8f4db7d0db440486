// The hosted service's authentication errors as text keys of the page.

const BY_CODE: Record<string, string> = {
  invalid_credentials: "auth:auth_error_invalid_credentials",
  email_not_confirmed: "auth:auth_error_email_not_confirmed",
  over_request_rate_limit: "auth:auth_error_rate_limit",
  over_email_send_rate_limit: "auth:auth_error_email_rate_limit",
  weak_password: "auth:auth_error_weak_password",
  user_already_exists: "auth:auth_error_user_exists",
  email_exists: "auth:auth_error_user_exists",
  same_password: "auth:auth_error_same_password",
  email_address_invalid: "auth:auth_error_email_invalid",
  reauthentication_needed: "auth:auth_error_reauthentication",
  reauthentication_not_valid: "auth:auth_error_reauthentication",
  signup_disabled: "auth:auth_error_signup_disabled",
  captcha_failed: "auth:auth_error_captcha",
  request_timeout: "auth:auth_error_server_unavailable",
  session_not_found: "auth:auth_error_session_expired",
  session_expired: "auth:auth_error_session_expired",
  refresh_token_not_found: "auth:auth_error_session_expired",
};

const OFFLINE = /failed to fetch|load failed|networkrequestfailed|fetch failed|\bnetwork\s?error\b/i;

export function authErrorKey(err: unknown): string {
  const e = (err !== null && typeof err === "object" ? err : { message: String(err) }) as {
    name?: unknown;
    code?: unknown;
    message?: unknown;
    status?: unknown;
  };
  const code = typeof e.code === "string" ? e.code : "";
  const name = typeof e.name === "string" ? e.name : "";
  const message = typeof e.message === "string" ? e.message : "";
  const status = typeof e.status === "number" ? e.status : NaN;
  if (BY_CODE[code]) return BY_CODE[code];
  if (name === "AuthSessionMissingError") return "auth:auth_error_session_expired";
  if (code === "validation_failed") return /email/i.test(message) ? "auth:auth_error_email_invalid" : "auth:auth_error_generic";
  if (name === "AuthRetryableFetchError" && status >= 500) return "auth:auth_error_server_unavailable";
  if (name === "AuthRetryableFetchError" || name === "FunctionsFetchError" || OFFLINE.test(message)) return "auth:auth_error_offline";
  if (status === 429) return "auth:auth_error_rate_limit";
  if (/invalid login credentials/i.test(message)) return "auth:auth_error_invalid_credentials";
  if (/email not confirmed/i.test(message)) return "auth:auth_error_email_not_confirmed";
  return "auth:auth_error_generic";
}

export const isInvalidCredentialsError = (err: unknown): boolean => authErrorKey(err) === "auth:auth_error_invalid_credentials";
