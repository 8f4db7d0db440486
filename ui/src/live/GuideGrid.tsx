// The programme guide grid: a row per channel along a time axis from the
// start of the current UTC day. Only the rows (in blocks of 6) and the time
// span (in 30-minute blocks) near the visible part are in the document, with
// spacers for the rest; the next day loads when the user scrolls near the
// right end.
import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DayProgram } from "../guide/guideService";
import { DAY_S, renderWindow, type RenderWindow } from "./guideDays";
import { clockTime, guideIdOf, type LiveChannel } from "./liveChannels";
import type { GuideDays } from "./useGuideDays";

const REM_PER_MINUTE = 0.25;
const LOAD_NEXT_PX = 300;
const MINUTE_MS = 60_000;

export interface GuideGridProps extends GuideDays {
  channels: readonly LiveChannel[];
  onChannelClick(channel: LiveChannel): void;
  /** The clock, in milliseconds (tests give their own). */
  now?: () => number;
}

function rootRem(): number {
  const px = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(px) && px > 0 ? px : 16;
}

/** Left offset and width of a programme block in rem. */
export function programBlock(p: { startTs: number; stopTs: number }, origin: number): { left: number; width: number } {
  return {
    left: Math.max(0, (p.startTs - origin) / 60) * REM_PER_MINUTE,
    width: Math.max(0.5, ((p.stopTs - Math.max(p.startTs, origin)) / 60) * REM_PER_MINUTE),
  };
}

/** The next moment a programme starts or ends after `at`, kept between 60 s and 60 minutes away. */
export function nextLiveCheckDelay(programs: ReadonlyMap<string, DayProgram[]>, at: number): number {
  let next = Infinity;
  for (const list of programs.values())
    for (const p of list) {
      if (p.startTs > at && p.startTs < next) next = p.startTs;
      if (p.stopTs > at && p.stopTs < next) next = p.stopTs;
    }
  const ms = Number.isFinite(next) ? (next - at) * 1000 + 50 : 60 * MINUTE_MS;
  return Math.min(60 * MINUTE_MS, Math.max(MINUTE_MS, ms));
}

// The body's size taken before it can be measured.
const ASSUMED_VIEW = { width: 1280, height: 720 };

/** The horizontal offset that puts `nowTs` in the middle of a body `width` px wide. */
export function centredScrollLeft(nowTs: number, originTs: number, pxPerMinute: number, width: number): number {
  return Math.max(0, ((nowTs - originTs) / 60) * pxPerMinute - width / 2);
}

export function GuideGrid({
  channels,
  onChannelClick,
  programs,
  originTs,
  totalMinutes,
  isLoading,
  error,
  loadedDays,
  loadDay,
  now = Date.now,
}: GuideGridProps) {
  const { t, i18n } = useTranslation("tv");
  const body = useRef<HTMLDivElement>(null);
  const timeline = useRef<HTMLDivElement>(null);
  const [rem] = useState(rootRem);
  const pxPerMinute = REM_PER_MINUTE * rem;
  const [rowHeight, setRowHeight] = useState(4 * rem || 64);
  const [nowTs, setNowTs] = useState(() => Math.floor(now() / 1000));
  const [liveTs, setLiveTs] = useState(() => Math.floor(now() / 1000));
  const centred = useRef(false);
  // Whether the user has moved the body since it was centred on now.
  const userScrolled = useRef(false);
  const [win, setWin] = useState<RenderWindow>(() =>
    renderWindow(
      { scrollTop: 0, scrollLeft: centredScrollLeft(nowTs, originTs, pxPerMinute, ASSUMED_VIEW.width), ...ASSUMED_VIEW },
      rowHeight,
      pxPerMinute,
      originTs,
      channels.length,
      totalMinutes,
    ),
  );

  const recompute = useCallback(() => {
    const el = body.current;
    // Until the body is centred on now, the window is drawn as if it already were, at its measured width.
    const scrollLeft = (width: number) =>
      centred.current ? el!.scrollLeft : centredScrollLeft(Math.floor(now() / 1000), originTs, pxPerMinute, width);
    const measured =
      el && el.clientWidth > 0
        ? { scrollTop: el.scrollTop, scrollLeft: scrollLeft(el.clientWidth), width: el.clientWidth, height: el.clientHeight }
        : null;
    const next = renderWindow(measured, rowHeight, pxPerMinute, originTs, channels.length, totalMinutes);
    setWin((w) =>
      w.firstRow === next.firstRow && w.lastRow === next.lastRow && w.fromTs === next.fromTs && w.toTs === next.toTs ? w : next,
    );
  }, [rowHeight, pxPerMinute, originTs, channels.length, totalMinutes, now]);

  useEffect(recompute, [recompute]);

  useEffect(() => {
    const el = body.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => recompute());
    ro.observe(el);
    return () => ro.disconnect();
  }, [recompute, isLoading, error]);

  // Centre the current time once loading has ended. The loading and error
  // states take the body away (a reload after a guide download, another
  // category), and the body drawn after them starts at the origin: it is
  // centred again. The body may not reach far enough yet for now to be
  // centred, or narrow for a moment while its rows are replaced (late in the
  // day, before the next day's programmes are in): the browser then stops the
  // scroll short. Until the user scrolls, the body is centred again once it
  // reaches now.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) {
      centred.current = false;
      return;
    }
    const first = !centred.current;
    if (!first && userScrolled.current) return;
    const wanted = centredScrollLeft(Math.floor(now() / 1000), originTs, pxPerMinute, el.clientWidth);
    if (first) {
      centred.current = true;
      userScrolled.current = false;
    } else if (Math.abs(el.scrollLeft - Math.min(wanted, Math.max(0, el.scrollWidth - el.clientWidth))) <= 1) {
      return;
    }
    el.scrollLeft = wanted;
    recompute();
  }, [isLoading, error, win, totalMinutes, originTs, pxPerMinute, recompute, now]);

  // The measured row height.
  useLayoutEffect(() => {
    const row = body.current?.querySelector<HTMLElement>(".guide-tv-grid__row");
    if (row && row.offsetHeight > 0 && row.offsetHeight !== rowHeight) setRowHeight(row.offsetHeight);
  }, [rowHeight, win, isLoading]);

  // The current-time line moves every minute.
  useEffect(() => {
    const timer = setInterval(() => setNowTs(Math.floor(now() / 1000)), MINUTE_MS);
    return () => clearInterval(timer);
  }, [now]);

  // The live programme changes at the next start or stop of a loaded programme.
  useEffect(() => {
    const timer = setTimeout(() => setLiveTs(Math.floor(now() / 1000)), nextLiveCheckDelay(programs, liveTs));
    const onVisible = () => document.visibilityState === "visible" && setLiveTs(Math.floor(now() / 1000));
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [programs, liveTs, now]);

  const movedByUser = () => {
    userScrolled.current = true;
  };
  const frame = useRef(0);
  const onScroll = () => {
    const el = body.current;
    if (!el) return;
    if (timeline.current) timeline.current.style.transform = `translateX(${-el.scrollLeft}px)`;
    if (el.scrollWidth - (el.scrollLeft + el.clientWidth) < LOAD_NEXT_PX && loadedDays.size > 0) loadDay(Math.max(...loadedDays) + DAY_S);
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(recompute);
  };

  if (isLoading) return <div className="guide-tv-grid__loading">{t("guide_loading")}</div>;
  if (error) return <div className="guide-tv-grid__error">{t("guide_load_error")}</div>;

  const axisWidth = totalMinutes * REM_PER_MINUTE;
  const hours = Array.from({ length: Math.ceil(totalMinutes / 60) }, (_, i) => originTs + i * 3600);
  const boundaries: number[] = [];
  for (let d = originTs + DAY_S; d < originTs + totalMinutes * 60; d += DAY_S) boundaries.push(d);
  const dayLabel = (s: number) =>
    new Date(s * 1000).toLocaleDateString(i18n.language, { weekday: "short", day: "numeric", month: "short" });
  const first = win.firstRow;
  const last = Math.min(win.lastRow, channels.length - 1);
  const drawn = channels.slice(first, last + 1);
  const before = first;
  const after = Math.max(0, channels.length - 1 - last);

  return (
    <div className="guide-tv-grid" style={{ ["--guide-row-height" as string]: `${rowHeight}px` }}>
      <div className="guide-tv-grid__header">
        <div className="guide-tv-grid__corner" />
        <div className="guide-tv-grid__timeline-clip">
          <div className="guide-tv-grid__timeline" ref={timeline} style={{ width: `${axisWidth}rem` }}>
            {hours.map((h) => (
              <span key={h} className="guide-tv-grid__hour" style={{ left: `${((h - originTs) / 60) * REM_PER_MINUTE}rem` }}>
                {clockTime(h)}
              </span>
            ))}
          </div>
        </div>
      </div>
      <div
        className="guide-tv-grid__body"
        ref={body}
        onScroll={onScroll}
        onWheel={movedByUser}
        onPointerDown={movedByUser}
        onTouchStart={movedByUser}
        onKeyDown={movedByUser}>
        <div className="guide-tv-grid__channels">
          {before > 0 && <div className="guide-tv-grid__spacer" style={{ height: before * rowHeight }} />}
          {drawn.map((c) => (
            <div
              key={c.stream_id}
              className="guide-tv-grid__channel-cell"
              title={c.name}
              role="button"
              tabIndex={0}
              onClick={() => onChannelClick(c)}>
              {c.stream_icon ? <img src={c.stream_icon} alt="" loading="lazy" /> : <span className="guide-tv-grid__logo-box" />}
              <span className="guide-tv-grid__channel-name">{c.name}</span>
            </div>
          ))}
          {after > 0 && <div className="guide-tv-grid__spacer" style={{ height: after * rowHeight }} />}
        </div>
        <div className="guide-tv-grid__rows" style={{ width: `${axisWidth}rem` }}>
          {before > 0 && <div className="guide-tv-grid__spacer" style={{ height: before * rowHeight }} />}
          {drawn.map((c, r) => {
            const list = programs.get(guideIdOf(c)) ?? [];
            const seenStarts = new Map<number, number>();
            return (
              <div key={c.stream_id} className="guide-tv-grid__row" aria-label={c.name}>
                {list
                  .filter((p) => p.stopTs > originTs && p.startTs < win.toTs && p.stopTs > win.fromTs)
                  .map((p) => {
                    const n = seenStarts.get(p.startTs) ?? 0;
                    seenStarts.set(p.startTs, n + 1);
                    const block = programBlock(p, originTs);
                    const isLive = p.startTs <= liveTs && liveTs < p.stopTs;
                    const range = `${clockTime(p.startTs)} – ${clockTime(p.stopTs)}`;
                    return (
                      <div
                        key={`${p.startTs}-${n}`}
                        className={`guide-program${isLive ? " guide-program--live" : ""}`}
                        style={{ left: `${block.left}rem`, width: `${block.width}rem` }}
                        title={`${p.title} (${clockTime(p.startTs)} - ${clockTime(p.stopTs)})`}
                        data-guide-row={first + r}
                        data-guide-start={p.startTs}>
                        <span className="guide-program__title">{p.title}</span>
                        <span className="guide-program__time">{range}</span>
                      </div>
                    );
                  })}
              </div>
            );
          })}
          {after > 0 && <div className="guide-tv-grid__spacer" style={{ height: after * rowHeight }} />}
          {boundaries.map((d) => (
            <Fragment key={d}>
              <div className="guide-tv-grid__day-separator" style={{ left: `${((d - originTs) / 60) * REM_PER_MINUTE}rem` }} />
              <div className="guide-tv-grid__day-label" style={{ left: `${((d - originTs) / 60) * REM_PER_MINUTE}rem` }}>
                {dayLabel(d)}
              </div>
            </Fragment>
          ))}
          <div className="guide-time-marker" style={{ left: ((nowTs - originTs) / 60) * pxPerMinute }} />
        </div>
      </div>
    </div>
  );
}
