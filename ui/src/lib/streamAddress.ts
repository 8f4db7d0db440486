// A stream address shortened for the player's log lines.

const STREAM_KINDS = new Set(["live", "movie", "series", "timeshift", "hls", "play"]);

/** A stream address shortened for logs: scheme, host, kind and file name only. */
export function describeStreamAddress(address: string): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "(adresse illisible)";
  }
  const segments = url.pathname.split("/").filter((s) => s !== "");
  const first = segments[0] ?? "";
  const kind = STREAM_KINDS.has(first.toLowerCase()) ? `${first}/` : "";
  const last = segments.length > 0 ? segments[segments.length - 1] : "";
  let end = "";
  if (/^\d+(?:\.[A-Za-z0-9]{1,8})?$/.test(last)) end = last;
  else end = /\.[A-Za-z0-9]{1,8}$/.exec(last)?.[0] ?? "";
  return `${url.protocol}//${url.host}/${kind}…/${end}`;
}
