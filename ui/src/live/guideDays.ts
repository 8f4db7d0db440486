// The guide grid's days: which days are loaded and the merge of a new day's
// programmes into the map without duplicates (a programme is its start, stop
// and title).
import type { DayProgram } from "../guide/guideService";

export const DAY_S = 86400;

export type ProgramMap = Map<string, DayProgram[]>;

/** The start of the UTC day holding this time, in seconds. */
export const dayStartOf = (seconds: number): number => Math.floor(seconds / DAY_S) * DAY_S;

export function mergePrograms(into: ReadonlyMap<string, DayProgram[]>, add: ReadonlyMap<string, DayProgram[]>): ProgramMap {
  const out: ProgramMap = new Map(into);
  for (const [id, list] of add) {
    const known = out.get(id);
    if (!known) {
      out.set(id, list);
      continue;
    }
    const seen = new Set(known.map((p) => `${p.startTs}|${p.stopTs}|${p.title}`));
    const merged = [...known, ...list.filter((p) => !seen.has(`${p.startTs}|${p.stopTs}|${p.title}`))];
    merged.sort((a, b) => a.startTs - b.startTs);
    out.set(id, merged);
  }
  return out;
}

/** Minutes of the axis: one day while only the origin's is loaded, else up to the end of the last loaded day. */
export function totalMinutesOf(origin: number, loadedDays: ReadonlySet<number>): number {
  if (loadedDays.size <= 1) return 1440;
  const last = Math.max(...loadedDays);
  return (last + DAY_S - origin) / 60;
}

export interface RenderWindow {
  firstRow: number;
  lastRow: number;
  fromTs: number;
  toTs: number;
}

/** The rows (blocks of 6) and times (blocks of 30 minutes) to draw around the visible part of the body. */
export function renderWindow(
  body: { scrollTop: number; scrollLeft: number; width: number; height: number } | null,
  rowHeight: number,
  pxPerMinute: number,
  origin: number,
  channelCount: number,
  totalMinutes: number,
): RenderWindow {
  const lastChannel = Math.max(0, channelCount - 1);
  if (!body || body.width <= 0 || body.height <= 0)
    return { firstRow: 0, lastRow: Math.min(lastChannel, 29), fromTs: origin, toTs: origin + totalMinutes * 60 };
  const overscan = Math.max(3 * rowHeight, body.height / 2);
  const lastRow = Math.min(lastChannel, Math.ceil((body.scrollTop + body.height + overscan) / rowHeight / 6) * 6 - 1);
  // A body scrolled past its rows (while the list shrinks) still draws the last block.
  const firstRow = Math.min(Math.floor(Math.max(0, body.scrollTop - overscan) / rowHeight / 6) * 6, Math.floor(lastRow / 6) * 6);
  const fromTs = origin + Math.floor((body.scrollLeft / pxPerMinute - 90) / 30) * 30 * 60;
  const toTs = origin + Math.ceil(((body.scrollLeft + body.width) / pxPerMinute + 90) / 30) * 30 * 60;
  return { firstRow, lastRow, fromTs, toTs };
}
