// The parts the film and series detail pages draw alike from their metadata
// details: the rating badge and the genres, overview and cast block.
import { useTranslation } from "react-i18next";
import { ratingStars } from "../../components/carousel/StarRating";
import { WatchlistButton } from "../../components/carousel/WatchlistButton";

const CAST_SHOWN = 6;

type Details = Record<string, unknown>;

/** The details' genre names, joined for the genres line. */
export const detailGenres = (d: Details): string => ((d.genres as Array<{ name: string }> | undefined) ?? []).map((g) => g.name).join(", ");

/** The first six cast names, joined for the cast line. */
export const detailCast = (d: Details): string =>
  ((d.credits as { cast?: Array<{ name: string }> } | undefined)?.cast ?? [])
    .slice(0, CAST_SHOWN)
    .map((c) => c.name)
    .join(", ");

export function RatingBadge({ vote }: { vote: number }) {
  if (!(vote > 0)) return null;
  return (
    <span className="detail-badge detail-badge--rating">
      <span className="detail-stars">{ratingStars(vote)}</span> {vote.toFixed(1)}
    </span>
  );
}

/**
 * Genres, overview and cast once the details are ready; otherwise the
 * provider's own plot, when it gave one, above the fallback line.
 */
export function DetailText({
  ready,
  genres,
  overview,
  cast,
  providerPlot = "",
}: {
  ready: boolean;
  genres: string;
  overview: string;
  cast: string;
  providerPlot?: string;
}) {
  const { t } = useTranslation();
  if (!ready)
    return (
      <>
        {providerPlot && <p className="detail-overview">{providerPlot}</p>}
        <p className="detail-overview detail-overview--fallback">{t("details:tmdb_unavailable")}</p>
      </>
    );
  return (
    <>
      {genres && <p className="detail-genres">{genres}</p>}
      <p className="detail-overview">{overview}</p>
      {cast && (
        <p className="detail-cast">
          <strong>{t("details:casting")}</strong> {cast}
        </p>
      )}
    </>
  );
}

/** The My List button of a detail page, with its add or remove title. */
export function DetailListButton({ inList, onToggle }: { inList: boolean; onToggle(): void }) {
  const { t } = useTranslation();
  return (
    <WatchlistButton
      size="md"
      isAdded={inList}
      title={inList ? t("details:remove_from_watchlist") : t("details:add_to_watchlist")}
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
    />
  );
}
