// The channel grid's geometry from its container's size: columns, card
// width and row height, so that cards fill the width at a minimum size.
export interface GridGeometry {
  columns: number;
  cardWidth: number;
  rowHeight: number;
  gap: number;
  rows: number;
}

export function channelGridGeometry(
  width: number | null,
  channelCount: number,
  options: { maxColumns?: number; guideEnabled?: boolean } = {},
): GridGeometry {
  const compact = options.maxColumns !== undefined && options.maxColumns <= 2;
  const gap = compact ? 12 : 24;
  const padding = compact ? 8 : 32;
  const limit = options.maxColumns ?? 5;
  const minCard = options.maxColumns !== undefined ? 80 : 220;
  if (width === null) return { columns: limit, cardWidth: 280, rowHeight: 280, gap, rows: Math.ceil(channelCount / limit) };
  const w = width - padding;
  const columns = w <= 0 ? 1 : Math.max(1, Math.min(limit, Math.floor(w / (minCard + gap))));
  const cardWidth = Math.floor(w / columns) - gap;
  const rowHeight = cardWidth + (options.guideEnabled ? 60 : 0);
  return { columns, cardWidth, rowHeight, gap, rows: Math.ceil(channelCount / columns) };
}
