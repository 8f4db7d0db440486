// Display values of a series' episodes.

/** A running time of the provider, as minutes: "00:42:00" reads as 42, a bare number as itself. */
export function episodeMinutes(value: unknown): string {
  const text = String(value ?? "").trim();
  const clock = /^(\d+):(\d{1,2})(?::(\d{1,2}))?$/.exec(text);
  if (!clock) return text;
  const [h, m] = clock[3] === undefined ? [0, Number(clock[1])] : [Number(clock[1]), Number(clock[2])];
  const minutes = h * 60 + m;
  return minutes > 0 ? String(minutes) : "";
}
