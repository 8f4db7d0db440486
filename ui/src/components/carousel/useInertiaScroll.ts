// Dragging a row sideways with the mouse, and the glide after a quick throw.
// Two tunings: the dashboard rows (virtual and plain) and the free-standing
// strips of the search page and the series details.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";

export interface DragTuning {
  startPx: number;
  throwWithinMs: number;
  minSpanMs: number;
  minSpeed: number;
  firstStep: number;
  decay: number;
  clearAfterMs: number;
}

export const ROW_DRAG: DragTuning = {
  startPx: 5,
  throwWithinMs: 80,
  minSpanMs: 10,
  minSpeed: 0.05,
  firstStep: 25,
  decay: 0.92,
  clearAfterMs: 100,
};
export const STRIP_DRAG: DragTuning = {
  startPx: 10,
  throwWithinMs: 100,
  minSpanMs: 0,
  minSpeed: 0,
  firstStep: 16,
  decay: 0.95,
  clearAfterMs: 50,
};
const SAMPLE_MS = 150;
const STOP_BELOW = 0.5;

interface Sample {
  x: number;
  t: number;
}

/** The glide's first step in px (signed like the scroll change), or 0 when the release is no throw. */
export function throwStep(samples: readonly Sample[], now: number, tuning: DragTuning): number {
  if (samples.length < 2) return 0;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const span = last.t - first.t;
  if (now - last.t >= tuning.throwWithinMs || span <= tuning.minSpanMs || span <= 0) return 0;
  const speed = (last.x - first.x) / span;
  if (Math.abs(speed) < tuning.minSpeed || speed === 0) return 0;
  return -speed * tuning.firstStep;
}

export function useRowDrag(tuning: DragTuning, disabled = false) {
  const ref = useRef<HTMLDivElement | null>(null);
  // Pressed: the mouse is down on the row; dragging: it moved past the threshold (cards then ignore the pointer).
  const [isPressed, setPressed] = useState(false);
  const [isDragging, setDragging] = useState(false);
  const dragStarted = useRef(false);
  const glide = useRef<number | null>(null);
  const detach = useRef<(() => void) | null>(null);
  const clearTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopGlide = () => {
    if (glide.current !== null) cancelAnimationFrame(glide.current);
    glide.current = null;
  };

  useEffect(
    () => () => {
      stopGlide();
      detach.current?.();
      if (clearTimer.current) clearTimeout(clearTimer.current);
    },
    [],
  );

  const handleMouseDown = useCallback(
    (event: ReactMouseEvent) => {
      const el = ref.current;
      if (disabled || !el || event.button !== 0) return;
      stopGlide();
      const startX = event.clientX;
      const startLeft = el.scrollLeft;
      let samples: Sample[] = [{ x: startX, t: performance.now() }];
      setPressed(true);
      const move = (e: MouseEvent) => {
        e.preventDefault();
        const dx = e.clientX - startX;
        if (Math.abs(dx) > tuning.startPx && !dragStarted.current) {
          dragStarted.current = true;
          setDragging(true);
        }
        el.scrollLeft = startLeft - dx;
        const t = performance.now();
        samples.push({ x: e.clientX, t });
        samples = samples.filter((s) => t - s.t <= SAMPLE_MS);
      };
      const up = () => {
        detach.current?.();
        setPressed(false);
        setDragging(false);
        let step = throwStep(samples, performance.now(), tuning);
        if (step !== 0) {
          const frame = () => {
            el.scrollLeft += step;
            step *= tuning.decay;
            glide.current = Math.abs(step) < STOP_BELOW ? null : requestAnimationFrame(frame);
          };
          glide.current = requestAnimationFrame(frame);
        }
        clearTimer.current = setTimeout(() => (dragStarted.current = false), tuning.clearAfterMs);
      };
      document.addEventListener("mousemove", move);
      document.addEventListener("mouseup", up);
      detach.current = () => {
        document.removeEventListener("mousemove", move);
        document.removeEventListener("mouseup", up);
        detach.current = null;
      };
    },
    [disabled, tuning],
  );

  return { ref, isPressed, isDragging, handleMouseDown, dragStarted };
}

/** The drag of the search page's and the series details' strips. */
export const useInertiaScroll = () => useRowDrag(STRIP_DRAG);
