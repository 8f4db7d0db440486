// The rows of poster cards: the virtual row of the dashboard (only the cards
// near its visible part exist), the lazy wrappers that mount a row only near
// the visible area of the page, and the plain row of the search page and the
// film details.
import { memo, startTransition, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { CarouselCard, type CarouselItem } from "./CarouselCard";
import { rowGeometry, visibleSlots } from "./rowGeometry";
import { ROW_DRAG, useRowDrag } from "./useInertiaScroll";

export function rootFontPx(): number {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

function useRowGeometry(gap: number) {
  const [geometry, setGeometry] = useState(() => rowGeometry(rootFontPx(), window.innerWidth, gap));
  useEffect(() => {
    const measure = () => setGeometry(rowGeometry(rootFontPx(), window.innerWidth, gap));
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [gap]);
  return geometry;
}

function RowSkeleton({ withTitle = true }: { withTitle?: boolean }) {
  return (
    <div className="carousel-skeleton" style={{ padding: "1.5rem 4vw 2.5rem var(--sidebar-safe-zone)" }}>
      {withTitle && <div className="skeleton-line carousel-skeleton__title" />}
      <div className="carousel-skeleton__cards">
        {Array.from({ length: 6 }, (_, i) => (
          <div key={i} className="skeleton-card" />
        ))}
      </div>
    </div>
  );
}

export interface VirtualCarouselProps {
  title?: string;
  items: CarouselItem[];
  loading?: boolean;
  gap?: number;
}

function VirtualCarouselView({ title, items, loading = false, gap = 1.25 }: VirtualCarouselProps) {
  const geometry = useRowGeometry(gap);
  const { ref, isPressed, isDragging, handleMouseDown, dragStarted } = useRowDrag(ROW_DRAG, loading);
  const [view, setView] = useState({ left: 0, width: window.innerWidth });
  const hasItems = items.length > 0;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => setView({ left: el.scrollLeft, width: el.clientWidth || window.innerWidth });
    read();
    el.addEventListener("scroll", read, { passive: true });
    window.addEventListener("resize", read);
    return () => {
      el.removeEventListener("scroll", read);
      window.removeEventListener("resize", read);
    };
  }, [ref, hasItems]);

  if (items.length === 0) return loading ? <RowSkeleton withTitle={title !== undefined} /> : null;
  const { first, last } = visibleSlots(view.left, view.width, geometry.slot, items.length);
  const cards: ReactNode[] = [];
  for (let i = first; i <= last; i++) {
    const item = items[i];
    cards.push(
      <div
        key={`${item.id}-${i}`}
        className="virtual-slot"
        style={{
          position: "absolute",
          left: i * geometry.slot,
          top: 0,
          width: geometry.cardWidth,
          height: geometry.cardHeight,
          pointerEvents: isDragging ? "none" : undefined,
        }}>
        <CarouselCard item={item} dragStarted={dragStarted} />
      </div>,
    );
  }
  return (
    <section className="carousel-row">
      {title && <h2 className="carousel-title">{title}</h2>}
      <div
        ref={ref}
        className={`content-carousel${isPressed ? " grabbing" : ""}`}
        style={{ height: geometry.rowHeight }}
        onMouseDown={handleMouseDown}>
        <div
          className="carousel-strip"
          style={{
            position: "relative",
            width: items.length * geometry.slot,
            height: geometry.cardHeight,
            marginTop: geometry.paddingTop,
            marginLeft: "var(--sidebar-safe-zone)",
            ["--card-width" as string]: `${geometry.cardWidth}px`,
          }}>
          {cards}
        </div>
      </div>
    </section>
  );
}

export const VirtualCarousel = memo(VirtualCarouselView);

/** The nearest ancestor that scrolls vertically: the root of the row observers. */
export function scrollParentOf(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

function useNear(ref: { current: HTMLElement | null }, rootMargin: string, initially: () => boolean, always = false) {
  const [near, setNear] = useState(() => always);
  useLayoutEffect(() => {
    if (always) return;
    const el = ref.current;
    if (!el) return;
    if (initially()) setNear(true);
    const observer = new IntersectionObserver((entries) => setNear(entries[entries.length - 1].isIntersecting), {
      root: scrollParentOf(el),
      rootMargin,
      threshold: 0,
    });
    observer.observe(el);
    return () => observer.disconnect();
    // The observer is set up once per element and margin.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rootMargin, always]);
  return near;
}

export interface LazyDashboardRowProps extends VirtualCarouselProps {
  priority?: boolean;
  rootMargin?: string;
}

function LazyDashboardRowView({ priority = false, rootMargin = "600px", ...row }: LazyDashboardRowProps) {
  const ref = useRef<HTMLDivElement | null>(null);
  const geometry = useRowGeometry(row.gap ?? 1.25);
  const near = useNear(ref, rootMargin, () => false, priority);
  if (row.items.length === 0 && !row.loading) return null;
  return (
    <div ref={ref} className="virtual-dashboard-row" style={{ minHeight: geometry.rowHeight + (row.title ? 48 : 0) }}>
      {(priority || near) && <VirtualCarousel {...row} />}
    </div>
  );
}

export const LazyDashboardRow = memo(LazyDashboardRowView);

export function LazyCategory({ children, height, rootMargin = "800px" }: { children: ReactNode; height: number; rootMargin?: string }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const near = useNear(ref, rootMargin, () => {
    const r = ref.current!.getBoundingClientRect();
    return r.top < window.innerHeight + 800 && r.bottom > -800;
  });
  return (
    <div ref={ref} className="lazy-category" style={{ minHeight: height }}>
      {near && children}
    </div>
  );
}

export interface ContentCarouselProps {
  title: string;
  items: CarouselItem[];
  loading?: boolean;
  titleIcon?: ReactNode;
}

/**
 * How many of a plain row's `items` to draw: at first the cards that the
 * window's width can show from the row's start (and one more), then every
 * card once that frame is on screen, as a transition that a keystroke
 * meanwhile goes before. A search's rows thus reach the screen without the
 * cards beyond each row's right edge (two thirds of them in a wide window),
 * which are drawn right after, before the row can be dragged to them. A new
 * list of items is drawn the same way.
 */
export function useStagedCount(items: readonly unknown[], slotPx: number): number {
  const count = items.length;
  const first = Math.min(count, Math.ceil(window.innerWidth / Math.max(1, slotPx)) + 1);
  const [whole, setWhole] = useState<readonly unknown[] | null>(null);
  const staged = first < count && whole !== items;
  useEffect(() => {
    if (!staged) return;
    // The first frame holds the first cards; the rest are drawn after the next one begins.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => startTransition(() => setWhole(items)));
    });
    return () => cancelAnimationFrame(frame);
  }, [staged, items]);
  return staged ? first : count;
}

export function ContentCarousel({ title, items, loading = false, titleIcon }: ContentCarouselProps) {
  const { ref, isPressed, isDragging, handleMouseDown, dragStarted } = useRowDrag(ROW_DRAG, loading);
  const drawn = useStagedCount(items, rowGeometry(rootFontPx(), window.innerWidth).slot);
  if (items.length === 0) return loading ? <RowSkeleton /> : null;
  return (
    <section className="carousel-row carousel-row--plain">
      <h2 className="carousel-title">
        {titleIcon}
        {title}
      </h2>
      <div ref={ref} className={`content-carousel content-carousel--plain${isPressed ? " grabbing" : ""}`} onMouseDown={handleMouseDown}>
        {items.slice(0, drawn).map((item, i) => (
          <div key={`${item.id}-${i}`} className="plain-slot" style={{ pointerEvents: isDragging ? "none" : undefined }}>
            <CarouselCard item={item} dragStarted={dragStarted} />
          </div>
        ))}
      </div>
    </section>
  );
}
