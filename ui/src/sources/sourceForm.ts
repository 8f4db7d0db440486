// The source form's parsers: an Xtream account from the form's fields, an
// M3U link (which may be an Xtream link in disguise), and the credentials of
// a playlist address or of a playlist copied from the device.
import type { ProviderCredentials } from "../vault/StorageService";
import { serializeSourceSecret } from "../vault/StorageService";
import { normalizeProviderHost, rawQueryValue, splitXtreamAddress } from "./providerAddress";

/** Serialised credentials and secrets of a playlist longer than this are refused. */
export const MAX_SECRET_CHARS = 1280;

export const LOCAL_LIST_SCHEME = "zoq-file://";
const LIST_ID = /^[0-9a-f]{32}$/;

export function isLocalListUrl(url: string): boolean {
  return url.slice(0, LOCAL_LIST_SCHEME.length).toLowerCase() === LOCAL_LIST_SCHEME;
}

/** The decoded file name after the list id, or "" when the address is not a valid local list. */
export function localListName(url: string): string {
  if (!isLocalListUrl(url)) return "";
  const rest = url.slice(LOCAL_LIST_SCHEME.length);
  const slash = rest.indexOf("/");
  if (slash < 0 || !LIST_ID.test(rest.slice(0, slash))) return "";
  try {
    return decodeURIComponent(rest.slice(slash + 1));
  } catch {
    return "";
  }
}

export function m3uCredentials(url: string, epgUrl?: string): ProviderCredentials | null {
  let host: string;
  if (isLocalListUrl(url)) {
    const name = localListName(url).trim().toLowerCase();
    if (name === "") return null;
    host = `m3u:file/${name}`;
  } else {
    let parsed: URL;
    try {
      parsed = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(url.trim()) ? url.trim() : `http://${url.trim()}`);
    } catch {
      return null;
    }
    if (parsed.hostname === "") return null;
    host = `m3u:${parsed.host.toLowerCase()}`;
  }
  return { host, username: "", password: "", m3u: epgUrl ? { url, epgUrl } : { url } };
}

export function isM3uSource(creds: ProviderCredentials | null | undefined): boolean {
  return typeof creds?.m3u?.url === "string" && creds.m3u.url !== "";
}

export type M3uLinkError = "invalid" | "missing_info" | "too_long";

export function parseM3uLink(text: string): { creds: ProviderCredentials } | { error: M3uLinkError } {
  const link = text.trim();
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return { error: "invalid" };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { error: "invalid" };
  const username = rawQueryValue(link, "username");
  const password = rawQueryValue(link, "password");
  if (username !== null && password !== null) {
    if (url.hostname === "") return { error: "invalid" };
    return { creds: { host: normalizeProviderHost(`${url.protocol}//${url.host}`), username, password } };
  }
  if (username !== null || password !== null) return { error: "missing_info" };
  if ((url.pathname === "/" && url.search === "") || /\/(get|player_api)\.php$/i.test(url.pathname)) {
    return { error: "missing_info" };
  }
  if (/[\s\u0000-\u001f\u007f]/.test(link) || !/^https?:\/\//i.test(link) || url.hostname === "") return { error: "invalid" };
  let secret: string;
  try {
    secret = serializeSourceSecret({ kind: "m3u", url: link });
  } catch {
    return { error: "invalid" };
  }
  if (secret.length > MAX_SECRET_CHARS) return { error: "too_long" };
  const creds = m3uCredentials(link);
  if (!creds) return { error: "invalid" };
  if (JSON.stringify(creds).length > MAX_SECRET_CHARS) return { error: "too_long" };
  return { creds };
}

export type SourceFormInput = { type: "xtream"; host: string; username: string; password: string } | { type: "m3u"; link: string };

export type SourceFormResult = { creds: ProviderCredentials; typedHost: string } | { errorKey: string };

const M3U_ERROR_KEYS: Record<M3uLinkError, string> = {
  too_long: "error_m3u_too_long",
  missing_info: "error_m3u_missing_info",
  invalid: "error_m3u_invalid",
};

export function parseSourceForm(input: SourceFormInput): SourceFormResult {
  if (input.type === "m3u") {
    const parsed = parseM3uLink(input.link);
    if ("error" in parsed) return { errorKey: M3U_ERROR_KEYS[parsed.error] };
    return { creds: parsed.creds, typedHost: "" };
  }
  const split = splitXtreamAddress(input.host);
  const username = input.username !== "" ? input.username : split.username;
  const password = input.password !== "" ? input.password : split.password;
  if (split.host.trim() === "" || username.trim() === "" || password.trim() === "") return { errorKey: "error_missing_fields" };
  return { creds: { host: normalizeProviderHost(split.host), username, password }, typedHost: split.host };
}
