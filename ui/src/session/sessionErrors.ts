// The text key that a failed login or refresh shows, first match wins.
import {
  isCredentialsRejectedError,
  isProviderAccountInactiveError,
  isProviderCertificateError,
  isProviderHtmlResponseError,
  isProviderUnavailableError,
} from "../backend/errors";
import { errorMessage as errorMessageOf } from "../lib/logger";

type Rule = readonly [test: (err: unknown) => boolean, key: string];

const LOGIN_RULES: readonly Rule[] = [
  [(err) => errorMessageOf(err).includes("local list missing"), "auth:error_m3u_file_missing"],
  [isProviderUnavailableError, "auth:error_provider_unavailable"],
  [isProviderCertificateError, "auth:error_provider_certificate"],
  [isProviderHtmlResponseError, "auth:error_provider_html"],
  [isProviderAccountInactiveError, "auth:error_provider_account_inactive"],
];

const REFRESH_RULES: readonly Rule[] = [
  [isProviderUnavailableError, "auth:error_provider_unavailable"],
  [isProviderCertificateError, "auth:error_provider_certificate"],
  [isProviderAccountInactiveError, "auth:error_provider_account_inactive"],
];

export const loginErrorKey = (err: unknown): string => LOGIN_RULES.find(([test]) => test(err))?.[1] ?? "auth:error_login_failed";
export const refreshErrorKey = (err: unknown): string => REFRESH_RULES.find(([test]) => test(err))?.[1] ?? "common:error_refresh";

const CREDENTIALS_UPDATE_RULES: readonly Rule[] = [
  [isCredentialsRejectedError, "settings:error_credentials_rejected"],
  [isProviderUnavailableError, "auth:error_provider_unavailable"],
  [isProviderCertificateError, "auth:error_provider_certificate"],
  [isProviderHtmlResponseError, "auth:error_provider_html"],
  [isProviderAccountInactiveError, "auth:error_provider_account_inactive"],
];

/** The text a failed source edit in the settings shows. */
export const credentialsUpdateErrorKey = (err: unknown): string =>
  CREDENTIALS_UPDATE_RULES.find(([test]) => test(err))?.[1] ?? "settings:error_credentials";
