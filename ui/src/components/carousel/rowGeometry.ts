// The size of a dashboard row from the root font size and the window width:
// cards between 9.5 and 15.625 rem wide (13 % of the window in between), two
// to three high, with the padding above and below.
export interface RowGeometry {
  cardWidth: number;
  cardHeight: number;
  gap: number;
  slot: number;
  paddingTop: number;
  paddingBottom: number;
  rowHeight: number;
}

export function rowGeometry(rootFontPx: number, windowWidth: number, gapRem = 1.25): RowGeometry {
  const rem = rootFontPx;
  const cardWidth = Math.max(9.5 * rem, Math.min(0.13 * windowWidth, 15.625 * rem));
  const cardHeight = 1.5 * cardWidth;
  const gap = gapRem * rem;
  const paddingTop = 0.75 * rem;
  const paddingBottom = 2.25 * rem;
  return {
    cardWidth,
    cardHeight,
    gap,
    slot: cardWidth + gap,
    paddingTop,
    paddingBottom,
    rowHeight: cardHeight + paddingTop + paddingBottom,
  };
}

export const ROW_OVERSCAN = 3;

/** The slots of a row to draw: the visible ones and three more on each side. */
export function visibleSlots(scrollLeft: number, viewWidth: number, slot: number, count: number, overscan = ROW_OVERSCAN) {
  if (count === 0 || slot <= 0) return { first: 0, last: -1 };
  const first = Math.min(count - 1, Math.max(0, Math.floor(scrollLeft / slot) - overscan));
  const last = Math.min(count - 1, Math.ceil((scrollLeft + viewWidth) / slot) + overscan - 1);
  return { first, last };
}
