// One poster card of a row: the poster (or the title when it has none or it
// failed to load), its labels, the info overlay, the My List button and the
// title bar; the details show after a 400 ms hover.
import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { sharedTexts } from "../../i18n/sharedTexts";
import { buttonRoleProps } from "../ZoqButton";
import { useWatchlistAccess, type MediaKind } from "./watchlistAccess";
import { WatchlistButton } from "./WatchlistButton";

export interface CarouselItem {
  id: number | string;
  title: string;
  image: string;
  onClick?: () => void;
  overlayText?: string;
  mediaType?: MediaKind;
  overview?: string;
  progress?: number;
  showPlayButton?: boolean;
  unavailable?: boolean;
  isActionButton?: boolean;
  tmdbId?: number;
  streamId?: number;
  inWatchlist?: boolean;
  onAddToList?: () => void;
}

// One lookup for every card of the page: a row draws dozens of them at once.
const useCardTexts = sharedTexts({
  noSynopsis: "common:no_synopsis",
  addToList: "common:add_to_watchlist",
  removeFromList: "common:remove_from_watchlist",
  close: "common:close",
  moreInfo: "common:more_info",
});

const SHOW_MS = 400;
const HIDE_MS = 300;

export interface CarouselCardProps {
  item: CarouselItem;
  /** Whether a drag of the row has just started (a click then opens nothing). */
  dragStarted?: { current: boolean };
}

function CarouselCardView({ item, dragStarted }: CarouselCardProps) {
  const texts = useCardTexts();
  const access = useWatchlistAccess();
  const [imageFailed, setImageFailed] = useState(false);
  const [details, setDetails] = useState(false);
  const [info, setInfo] = useState(false);
  const [marquee, setMarquee] = useState(false);
  const showTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const titleRef = useRef<HTMLSpanElement | null>(null);
  const hasKey = item.mediaType !== undefined && ((item.tmdbId ?? 0) > 0 || (item.streamId ?? 0) > 0);
  const [inList, setInList] = useState(item.inWatchlist ?? false);

  useEffect(() => setImageFailed(false), [item.image]);
  useEffect(
    () => () => {
      if (showTimer.current) clearTimeout(showTimer.current);
      if (hideTimer.current) clearTimeout(hideTimer.current);
    },
    [],
  );

  useEffect(() => {
    if (!hasKey || !access || item.unavailable) {
      setInList(item.inWatchlist ?? false);
      return;
    }
    let live = true;
    const read = () =>
      access.isInWatchlist(item.streamId ?? 0, item.tmdbId ?? 0, item.mediaType!).then(
        (v) => live && setInList(v),
        () => undefined,
      );
    void read();
    window.addEventListener(access.event, read);
    return () => {
      live = false;
      window.removeEventListener(access.event, read);
    };
  }, [access, hasKey, item.streamId, item.tmdbId, item.mediaType, item.inWatchlist, item.unavailable]);

  useLayoutEffect(() => {
    const el = titleRef.current;
    setMarquee(details && el !== null && el.scrollWidth > el.clientWidth + 1);
  }, [details, item.title]);

  const enter = () => {
    if (item.isActionButton) return;
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = null;
    if (!details && !showTimer.current) showTimer.current = setTimeout(() => ((showTimer.current = null), setDetails(true)), SHOW_MS);
  };
  const leave = (e: MouseEvent) => {
    if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
    if (showTimer.current) clearTimeout(showTimer.current);
    showTimer.current = null;
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      setDetails(false);
      setInfo(false);
    }, HIDE_MS);
  };
  const activate = () => {
    if (dragStarted?.current || info) return;
    item.onClick?.();
  };
  const toggleList = (e: MouseEvent) => {
    e.stopPropagation();
    if (hasKey && access) {
      void access.toggle(item.streamId ?? 0, (item.tmdbId ?? 0) > 0 ? item.tmdbId! : 0, item.mediaType!).then((v) => {
        if (v !== null) setInList(v);
      });
    } else item.onAddToList?.();
  };

  const classes = [
    "carousel-card",
    info && "show-info",
    details && "show-details",
    marquee && "needs-marquee",
    item.isActionButton && "action-button",
    item.unavailable && "carousel-card--unavailable",
    inList && "carousel-card--in-watchlist",
  ]
    .filter(Boolean)
    .join(" ");
  const showImage = item.image !== "" && !imageFailed;
  const progress = Math.min(100, Math.max(0, item.progress ?? 0));
  const showListButton = !item.isActionButton && !item.unavailable && (hasKey || item.onAddToList !== undefined);

  return (
    <div
      className={classes}
      data-media-type={item.mediaType}
      aria-label={item.title}
      onClick={activate}
      onMouseEnter={enter}
      onMouseLeave={leave}
      {...buttonRoleProps(() => !info && item.onClick?.())}>
      <div className="card-media">
        {item.mediaType && !info && <span className={`card-media-badge card-media-badge--${item.mediaType}`} />}
        {showImage ? (
          <img src={item.image} alt={item.title} loading="lazy" draggable={false} onError={() => setImageFailed(true)} />
        ) : (
          <div className="card-placeholder-title">{item.title}</div>
        )}
        {!info && (
          <>
            {item.overlayText && <span className="card-overlay-text">{item.overlayText}</span>}
            {item.progress !== undefined && item.progress > 0 && (
              <div className="card-progress-bar">
                <div className="card-progress-fill" style={{ width: `${progress}%` }} />
              </div>
            )}
            {item.showPlayButton && <span className="card-play-button">▶</span>}
          </>
        )}
        <div className={`card-info-overlay${info ? " active" : ""}`} onClick={(e) => e.stopPropagation()}>
          <p>{item.overview || texts.noSynopsis}</p>
        </div>
        {showListButton && (
          <WatchlistButton
            isAdded={inList}
            size="sm"
            className="card-watchlist-btn"
            title={inList ? texts.removeFromList : texts.addToList}
            onClick={toggleList}
          />
        )}
      </div>
      <div className="card-bottom-bar">
        <span className="card-title" ref={titleRef}>
          <span className="card-title__text">{item.title}</span>
          {marquee && (
            <span className="card-title__text" aria-hidden="true">
              {item.title}
            </span>
          )}
        </span>
        {item.overview && (
          <button
            type="button"
            className="card-info-button"
            title={info ? texts.close : texts.moreInfo}
            onClick={(e) => {
              e.stopPropagation();
              setInfo((v) => !v);
            }}>
            {info ? "✕" : "i"}
          </button>
        )}
      </div>
    </div>
  );
}

export const CarouselCard = memo(CarouselCardView);
