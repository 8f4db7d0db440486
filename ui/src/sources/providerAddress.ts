// Provider addresses: parsing, the normalised stored form, the comparison
// key (the only way the page compares two provider addresses), the spellings
// other devices may have recorded, and the split of a panel script address.

export interface ParsedAddress {
  protocol: "http:" | "https:";
  hostname: string;
  port: string;
  path: string;
}

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const DEFAULT_PORT: Record<string, string> = { "http:": "80", "https:": "443" };

export function parseProviderAddress(text: string): ParsedAddress | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const withScheme = HAS_SCHEME.test(trimmed) ? trimmed : `http://${trimmed}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    return null;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.hostname === "") return null;
  const port = url.port === DEFAULT_PORT[url.protocol] ? "" : url.port;
  return { protocol: url.protocol, hostname: url.hostname.toLowerCase(), port, path: url.pathname.replace(/\/+$/, "") };
}

const withoutTrailingSlashes = (s: string) => s.trim().replace(/\/+$/, "");

export function normalizeProviderHost(text: string): string {
  const p = parseProviderAddress(text);
  if (!p) return withoutTrailingSlashes(text);
  return `${p.protocol}//${p.hostname}${p.port ? `:${p.port}` : ""}${p.path}`;
}

export function providerHostKey(text: string): string {
  const p = parseProviderAddress(text);
  if (!p) return withoutTrailingSlashes(text).toLowerCase();
  return `${p.hostname}${p.port ? `:${p.port}` : ""}${p.path}`;
}

export function isSameProviderHost(a: string, b: string): boolean {
  return providerHostKey(a) === providerHostKey(b);
}

const SCHEMES = ["http", "Http", "HTTP", "https", "Https", "HTTPS"];

export function providerHostSpellings(text: string): Set<string> {
  const out = new Set<string>();
  const normalised = normalizeProviderHost(text);
  out.add(normalised);
  const p = parseProviderAddress(text);
  if (p) {
    const trimmed = text.trim();
    const afterScheme = HAS_SCHEME.test(trimmed) ? trimmed.replace(HAS_SCHEME, "") : trimmed;
    const typedHost = afterScheme.split(/[/:?#]/, 1)[0];
    const lower = p.hostname;
    const hosts = new Set([typedHost, lower, lower.charAt(0).toUpperCase() + lower.slice(1), lower.toUpperCase()]);
    for (const scheme of SCHEMES) {
      const defaultPort = scheme.toLowerCase() === "https" ? "443" : "80";
      const ports = p.port ? [`:${p.port}`] : ["", `:${defaultPort}`];
      for (const host of hosts) {
        for (const port of ports) {
          for (const slash of ["", "/"]) out.add(`${scheme}://${host}${port}${p.path}${slash}`);
        }
      }
    }
  }
  out.add(text);
  out.add(text.trim());
  return new Set([...out].filter((s) => isSameProviderHost(s, text)));
}

let typedHost = "";

export function rememberTypedHost(text: string): void {
  typedHost = text;
}

export function typedHostSpellings(host: string): string[] {
  if (typedHost === "" || !isSameProviderHost(typedHost, host)) return [];
  return [...new Set([typedHost, typedHost.trim()])];
}

const PANEL_SCRIPT = /\/(player_api|get|xmltv|panel_api)\.php$/i;

/** The raw first value of a query parameter, percent-decoded ("+" stays), or null. */
export function rawQueryValue(text: string, name: string): string | null {
  const q = text.indexOf("?");
  if (q < 0) return null;
  const end = text.indexOf("#", q);
  const query = text.slice(q + 1, end < 0 ? undefined : end);
  for (const part of query.split("&")) {
    const eq = part.indexOf("=");
    const key = eq < 0 ? part : part.slice(0, eq);
    if (key !== name) continue;
    const raw = eq < 0 ? "" : part.slice(eq + 1);
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return null;
}

export function splitXtreamAddress(text: string): { host: string; username: string; password: string } {
  const trimmed = text.trim();
  const cut = trimmed.search(/[?#]/);
  const base = cut < 0 ? trimmed : trimmed.slice(0, cut);
  if (!PANEL_SCRIPT.test(base)) return { host: text, username: "", password: "" };
  const full = HAS_SCHEME.test(trimmed) ? trimmed : `http://${trimmed}`;
  return {
    host: base.replace(PANEL_SCRIPT, ""),
    username: rawQueryValue(full, "username") ?? "",
    password: rawQueryValue(full, "password") ?? "",
  };
}
