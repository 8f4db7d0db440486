// The in-player channel switcher's state: open and close, the chosen
// category, the channels shown, and the picture narrowed to the width the
// switcher leaves (re-applied 150 ms after the last window resize).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createLogger } from "../lib/logger";
import { FAVORITES, type LiveCategory, type LiveChannel } from "../live/liveChannels";
import { devLog } from "../stores/devLog";
import { mpvSetMargins } from "./mpvEngine";
import type { PlayableItem } from "../playback/playable";

const log = createLogger("ChannelSwitcher");
const RESIZE_DEBOUNCE_MS = 150;

export interface LiveTvData {
  categories: LiveCategory[];
  streams: LiveChannel[];
  currentChannel: PlayableItem;
  currentCategoryId: string;
  favorites: ReadonlySet<number>;
  pinnedCategories: ReadonlySet<string>;
  togglePin(id: string): void;
  totalChannels: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The share of the window's width the switcher takes: its sidebar and its grid, each clamped in rem. */
export function switcherWidthRatio(width = window.innerWidth, rem = rootRem()): number {
  if (width <= 0) return 0;
  const sidebar = clamp(0.18 * width, 12 * rem, 16 * rem);
  const grid = clamp(0.22 * width, 14 * rem, 22 * rem);
  return (sidebar + grid) / width;
}

function rootRem(): number {
  const px = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(px) && px > 0 ? px : 16;
}

export function filterSwitcherChannels(data: LiveTvData | null, selected: string): LiveChannel[] {
  if (!data) return [];
  if (selected === FAVORITES) return data.streams.filter((s) => data.favorites.has(Number(s.stream_id)));
  if (selected === "") return data.streams;
  return data.streams.filter((s) => String(s.category_id) === selected);
}

const setMargins = (left: number, failure: string) =>
  mpvSetMargins({ left, right: 0, top: 0, bottom: 0 }).catch((err) => log.warn(failure, err));

export function useChannelSwitcher(liveTvData: LiveTvData | null) {
  const [isOpen, setOpen] = useState(false);
  const [ratio, setRatio] = useState(0);
  const [selectedCategoryId, selectCategory] = useState("");
  const openRef = useRef(false);
  openRef.current = isOpen;

  const open = useCallback(() => {
    if (!liveTvData) return;
    const r = switcherWidthRatio();
    setOpen(true);
    selectCategory(liveTvData.currentCategoryId);
    setRatio(r);
    void setMargins(r, "setVideoMarginRatio open failed:");
    devLog("player", "📺 Channel Switcher opened");
  }, [liveTvData]);

  const close = useCallback(() => {
    setOpen(false);
    void setMargins(0, "setVideoMarginRatio close failed:");
    devLog("player", "📺 Channel Switcher closed");
  }, []);

  const toggle = useCallback(() => (openRef.current ? close() : open()), [open, close]);

  useEffect(() => {
    if (!isOpen) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const r = switcherWidthRatio();
        setRatio(r);
        void setMargins(r, "setVideoMarginRatio resize failed:");
      }, RESIZE_DEBOUNCE_MS);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      e.preventDefault();
      close();
    };
    window.addEventListener("resize", onResize);
    window.addEventListener("keydown", onKey, true);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [isOpen, close]);

  // Leaving the overlay with the switcher open gives the picture its full width back.
  useEffect(
    () => () => {
      if (openRef.current) void mpvSetMargins({ left: 0, right: 0, top: 0, bottom: 0 }).catch(() => {});
    },
    [],
  );

  const filteredChannels = useMemo(() => filterSwitcherChannels(liveTvData, selectedCategoryId), [liveTvData, selectedCategoryId]);
  return {
    isOpen,
    toggle,
    close,
    selectedCategoryId,
    selectCategory,
    filteredChannels,
    activeChannelId: liveTvData?.currentChannel.stream_id ?? "",
    leftMarginRatio: isOpen ? ratio : 0,
  };
}
