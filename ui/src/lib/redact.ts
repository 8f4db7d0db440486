// Redaction of log lines: provider stream paths, user names, passwords and
// secret query values never reach the console (nor the breadcrumbs that the
// error reporting keeps of it).

const SECRET_PARAMS = "username|password|token|key|apikey|auth|pass|pwd|signature";

const REPLACEMENTS: Array<[RegExp, string | ((...m: string[]) => string)]> = [
  // /live/<user>/<password>/ and the other stream kinds.
  [/\/(live|movie|series|timeshift|hls|play)\/[^/\s]+\/[^/\s]+\//gi, "/$1/***/***/"],
  // The same path with percent-encoded slashes.
  [
    /%2F(live|movie|series|timeshift|hls|play)%2F(?:[^%/\s&]|%(?!2F)[0-9A-Fa-f]{2})+%2F(?:[^%/\s&]|%(?!2F)[0-9A-Fa-f]{2})+%2F/gi,
    "%2F$1%2F***%2F***%2F",
  ],
  // host:port/<user>/<password>/<stream id>
  [/(:\/\/[^/\s:@]+:\d+)\/[^/\s?#]+\/[^/\s?#]+\/(\d+(?:\.[A-Za-z0-9]{1,8})?)\b/g, "$1/***/***/$2"],
  // host/<user>/<password>/<stream id>, without a port.
  [
    /(:\/\/[^/\s:@]+)\/(?:[^/\s?#\d][^/\s?#]*|\d[^/\s?#]+)\/[^/\s?#]+\/(\d+(?:\.[A-Za-z0-9]{1,8})?)(\.?(?:$|[^A-Za-z0-9_.~%/-])|\/(?:$|\s))/g,
    "$1/***/***/$2$3",
  ],
  [/(:\/\/)[^/\s:@]+:[^/\s@]+@/g, "$1***:***@"],
  [/(:\/\/)[^/\s:@]+@/g, "$1***@"],
  [new RegExp(`([?&](?:${SECRET_PARAMS})=)[^&\\s"'#]+`, "gi"), "$1***"],
  [new RegExp(`((?:^|%3F|%26|[^A-Za-z0-9_%])(?:${SECRET_PARAMS})%3D)(?:[^&\\s"'#%]|%(?!26)[0-9A-Fa-f]{2})+`, "gi"), "$1***"],
  [/("(?:username|password)"\s*:\s*")(?:[^"\\]|\\.)*"/gi, '$1***"'],
];

export function redactForLog(text: string): string {
  let out = text;
  for (const [pattern, replacement] of REPLACEMENTS) {
    out = out.replace(pattern, replacement as string);
  }
  return out;
}

const CUT = "[…]";

export function redactLogValue(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return redactForLog(value);
  if (value === null || typeof value !== "object") return value;
  if (value instanceof Date) return value;
  if (typeof Node !== "undefined" && value instanceof Node) return value;
  if (depth >= 4) return CUT;
  if (value instanceof Error) {
    const copy = new Error(redactForLog(value.message));
    copy.name = value.name;
    copy.stack = value.stack === undefined ? undefined : redactForLog(value.stack);
    if ("cause" in value && value.cause !== undefined) {
      (copy as { cause?: unknown }).cause = redactLogValue(value.cause, depth + 1);
    }
    for (const [k, v] of Object.entries(value)) {
      (copy as unknown as Record<string, unknown>)[k] = redactLogValue(v, depth + 1);
    }
    return copy;
  }
  if (typeof URL !== "undefined" && value instanceof URL) return redactForLog(value.href);
  if (value instanceof Map) {
    return [...value.entries()].map(([k, v]) => [redactLogValue(k, depth + 1), redactLogValue(v, depth + 1)]);
  }
  if (value instanceof Set) return [...value].map((v) => redactLogValue(v, depth + 1));
  if (Array.isArray(value)) return value.map((v) => redactLogValue(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = redactLogValue(v, depth + 1);
  return out;
}
