// How the page reads failures, in one place: BackendError (a command's
// failure, the back end's text as its message), and the classifiers every
// caller shares — the provider markers of the Xtream account check, the
// account database's damage, and the vault's errors. Each classifier takes a
// BackendError, an Error of the page or a bare text alike. The hosted account
// service's errors are read in accounts/authErrors.ts: they never come from
// the back end.
import { BackendError } from "../bridge";
import { errorMessage } from "../lib/logger";
import { redactForLog } from "../lib/redact";

export { BackendError };

// Provider markers. The back end's provider fetch fails with texts that begin
// with the server-error, unreachable and certificate markers; the account
// check itself concludes with a refused account, a web page instead of the
// answer, or an inactive subscription.
export const AUTH_FAILED = "Authentication failed";
export const PROVIDER_HTML_RESPONSE = "provider_html_response";
export const PROVIDER_ACCOUNT_INACTIVE = "provider_account_inactive";
export const PROVIDER_SERVER_ERROR = "provider_server_error";
const UNREACHABLE = "provider_unreachable";
const CERTIFICATE_ERROR = "provider_certificate_error";

export const isCredentialsRejectedError = (err: unknown): boolean => err instanceof Error && err.message === AUTH_FAILED;
export const isProviderHtmlResponseError = (err: unknown): boolean => err instanceof Error && err.message === PROVIDER_HTML_RESPONSE;
export const isProviderAccountInactiveError = (err: unknown): boolean => err instanceof Error && err.message === PROVIDER_ACCOUNT_INACTIVE;
export const isProviderUnavailableError = (err: unknown): boolean => {
  const m = errorMessage(err);
  return m.startsWith(PROVIDER_SERVER_ERROR) || m.startsWith(UNREACHABLE);
};
export const isProviderCertificateError = (err: unknown): boolean => errorMessage(err).startsWith(CERTIFICATE_ERROR);

const INFO = Symbol("accountInfo");
type InactiveError = Error & { [INFO]?: Record<string, unknown> };

/** The refusal of an expired, banned or disabled subscription; it carries the account's info without the credentials. */
export function inactiveAccountError(info: Record<string, unknown>): Error {
  const { username: _u, password: _p, ...rest } = info;
  const err: InactiveError = new Error(PROVIDER_ACCOUNT_INACTIVE);
  Object.defineProperty(err, INFO, { value: rest, enumerable: false });
  return err;
}

export function inactiveAccountInfo(err: unknown): Record<string, unknown> | undefined {
  return isProviderAccountInactiveError(err) ? (err as InactiveError)[INFO] : undefined;
}

// Database damage: the texts SQLite and the back end's pool give a file that
// is not a database or whose image is malformed.
const CORRUPTION_MARKS = [
  "file is not a database",
  "database disk image is malformed",
  "sqlite_corrupt",
  "sqlite_notadb",
  "(code: 11)",
  "(code: 26)",
];

export function isCorruptionError(err: unknown): boolean {
  const text = errorMessage(err).toLowerCase();
  return CORRUPTION_MARKS.some((mark) => text.includes(mark));
}

// Vault errors.

/** A short, redacted line for a failed vault read or write; a back-end failure reads as its own text. */
export function describeVaultError(err: unknown): string {
  if (err instanceof SyntaxError) return "identifiants enregistrés illisibles (JSON invalide)";
  const text = err instanceof BackendError ? err.message : err instanceof Error ? `${err.name}: ${err.message}` : String(err);
  return redactForLog(text).slice(0, 200);
}

/** A per-source secret that the page refuses to store. */
export class SourceVaultError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(`source_vault_${code}`);
    this.name = "SourceVaultError";
    this.code = code;
  }
}
