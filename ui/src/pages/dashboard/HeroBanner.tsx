// The banner above the dashboard rows: up to five trending films of the
// catalogue, turning every 18 s (held while the mouse is over it or another
// layer covers the home screen), with play, details and My List.
import { useCallback, useEffect, useRef, useState, type TouchEvent } from "react";
import { useTranslation } from "react-i18next";
import { WatchlistButton } from "../../components/carousel/WatchlistButton";
import type { HeroSlide } from "../../metadata/dashboardCache";
import { createLogger } from "../../lib/logger";

const log = createLogger("HeroBanner");
export const ROTATE_MS = 18000;
export const FADE_MS = 500;
const RETRY_MS = [2000, 5000];
const READY_WITHIN_MS = 12000;
const SWIPE_PX = 40;
const loadedBackdrops = new Set<string>();

export function useHeroRotation(slides: readonly HeroSlide[], paused: boolean) {
  const [heroIndex, setIndex] = useState(0);
  const [isFading, setFading] = useState(false);
  const [held, setHeld] = useState(false);
  const [cycle, setCycle] = useState(0);
  const fadeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => setIndex(0), [slides]);
  useEffect(() => {
    if (slides.length <= 1 || held || paused) return;
    const id = setInterval(() => {
      setFading(true);
      fadeTimer.current = setTimeout(() => {
        setIndex((i) => (i + 1) % slides.length);
        setFading(false);
      }, FADE_MS);
    }, ROTATE_MS);
    return () => clearInterval(id);
  }, [slides, held, paused, cycle]);
  useEffect(() => () => void (fadeTimer.current && clearTimeout(fadeTimer.current)), []);

  const handleDotClick = useCallback((i: number) => {
    if (fadeTimer.current) clearTimeout(fadeTimer.current);
    setFading(true);
    fadeTimer.current = setTimeout(() => {
      setIndex(i);
      setFading(false);
      setCycle((c) => c + 1);
    }, FADE_MS);
  }, []);

  return { heroIndex: Math.min(heroIndex, Math.max(0, slides.length - 1)), isFading, handleDotClick, setHeld };
}

function useBackdropReady(url: string): boolean {
  const [ready, setReady] = useState(() => url !== "" && loadedBackdrops.has(url));
  useEffect(() => {
    if (!url) return setReady(false);
    if (loadedBackdrops.has(url)) return setReady(true);
    setReady(false);
    let live = true;
    let attempt = 0;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const cap = setTimeout(() => live && setReady(true), READY_WITHIN_MS);
    const load = () => {
      const img = new Image();
      img.onload = () => {
        loadedBackdrops.add(url);
        if (live) setReady(true);
      };
      img.onerror = () => {
        attempt += 1;
        log.warn(`Photo de fond non reçue (essai ${attempt})`);
        if (!live) return;
        if (attempt >= 3) setReady(true);
        else retry = setTimeout(load, RETRY_MS[attempt - 1]);
      };
      img.src = url;
    };
    load();
    return () => {
      live = false;
      clearTimeout(cap);
      if (retry) clearTimeout(retry);
    };
  }, [url]);
  return ready;
}

export interface HeroBannerProps {
  heroMovies: HeroSlide[];
  loading: boolean;
  onPlay(slide: HeroSlide): void;
  onDetails(slide: HeroSlide): void;
  isInWatchlist(slide: HeroSlide): Promise<boolean>;
  onToggleWatchlist(slide: HeroSlide): Promise<boolean | null>;
  watchlistEvent: string;
  paused: boolean;
}

export function HeroBanner({
  heroMovies,
  loading,
  onPlay,
  onDetails,
  isInWatchlist,
  onToggleWatchlist,
  watchlistEvent,
  paused,
}: HeroBannerProps) {
  const { t } = useTranslation();
  const { heroIndex, isFading, handleDotClick, setHeld } = useHeroRotation(heroMovies, paused);
  const slide = loading ? undefined : heroMovies[heroIndex];
  const ready = useBackdropReady(slide?.backdropUrl ?? "");
  const [inList, setInList] = useState(false);
  const touch = useRef<{ x: number; y: number } | null>(null);

  useEffect(() => {
    if (!slide) setHeld(false);
  }, [slide, setHeld]);
  useEffect(() => {
    if (!slide) return;
    let live = true;
    const read = () =>
      void isInWatchlist(slide).then(
        (v) => live && setInList(v),
        () => undefined,
      );
    read();
    window.addEventListener(watchlistEvent, read);
    return () => {
      live = false;
      window.removeEventListener(watchlistEvent, read);
    };
  }, [slide, isInWatchlist, watchlistEvent]);

  if (loading) {
    return (
      <div className="hero-banner skeleton">
        <div className="hero-content">
          <div className="skeleton-line hero-skeleton-title" />
          <div className="skeleton-line hero-skeleton-meta" />
          <div className="skeleton-line hero-skeleton-overview" />
          <div className="hero-actions">
            <div className="skeleton-button" />
            <div className="skeleton-button" />
          </div>
        </div>
      </div>
    );
  }
  if (!slide) {
    return (
      <div className="hero-banner fallback">
        <div className="hero-content">
          <h1 className="hero-title">{t("dashboard:hero_welcome_title")}</h1>
          <p className="hero-overview">{t("dashboard:hero_welcome_subtitle")}</p>
        </div>
      </div>
    );
  }

  const step = (delta: number) => handleDotClick((heroIndex + delta + heroMovies.length) % heroMovies.length);
  const onTouchEnd = (e: TouchEvent) => {
    const start = touch.current;
    const end = e.changedTouches[0];
    touch.current = null;
    if (!start || !end || heroMovies.length <= 1) return;
    const dx = end.clientX - start.x;
    if (Math.abs(dx) >= SWIPE_PX && Math.abs(dx) > Math.abs(end.clientY - start.y)) step(dx < 0 ? 1 : -1);
  };
  const score = Math.round(slide.rating * 10);
  return (
    <div
      className={`hero-banner${isFading || !ready ? " fading" : ""}`}
      data-hero-index={heroIndex}
      onPointerEnter={(e) => e.pointerType === "mouse" && setHeld(true)}
      onPointerLeave={(e) => e.pointerType === "mouse" && setHeld(false)}
      onTouchStart={(e) => (touch.current = { x: e.touches[0].clientX, y: e.touches[0].clientY })}
      onTouchEnd={onTouchEnd}>
      <div className="hero-backdrop">
        <div className="hero-backdrop__picture" style={ready ? { backgroundImage: `url("${slide.backdropUrl}")` } : undefined} />
        <div className="hero-shade" />
      </div>
      <div className="hero-content">
        {slide.logoUrl ? (
          <img className="hero-logo" src={slide.logoUrl} alt={slide.title} />
        ) : (
          <h1 className="hero-title">{slide.title}</h1>
        )}
        <div className="hero-meta">
          {score > 0 && <span className="hero-score">{t("dashboard:recommended_score", { score })}</span>}
          {slide.year && <span>{slide.year}</span>}
          {slide.duration && <span>{slide.duration}</span>}
          <span className="hero-badge">{t("dashboard:quality_badge_hd")}</span>
        </div>
        <p className="hero-overview">{slide.overview}</p>
        <div className="hero-actions">
          <button type="button" className="hero-btn hero-btn--play" onClick={() => onPlay(slide)}>
            ▶ {t("dashboard:play")}
          </button>
          <button type="button" className="hero-btn hero-btn--info" onClick={() => onDetails(slide)}>
            <svg className="hero-info-icon" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
              <circle cx="10" cy="10" r="8.5" fill="none" stroke="currentColor" strokeWidth="1.8" />
              <rect x="9" y="8.5" width="2" height="6" rx="1" fill="currentColor" />
              <circle cx="10" cy="5.8" r="1.2" fill="currentColor" />
            </svg>{" "}
            {t("dashboard:more_info")}
          </button>
          <WatchlistButton
            size="md"
            isAdded={inList}
            title={inList ? t("dashboard:remove_from_watchlist") : t("dashboard:add_to_watchlist")}
            onClick={() => {
              setInList(!inList);
              void onToggleWatchlist(slide).then((v) => v !== null && setInList(v));
            }}
          />
        </div>
      </div>
      {heroMovies.length > 1 && (
        <div className="hero-dots">
          {heroMovies.map((s, i) => (
            <button
              key={s.tmdbId}
              type="button"
              className={`hero-dot${i === heroIndex ? " active" : ""}`}
              aria-label={t("common:slide_n", { n: i + 1 })}
              onClick={() => i !== heroIndex && handleDotClick(i)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
