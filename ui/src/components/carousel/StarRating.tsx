// Display pieces of the detail pages: the five-star text of a vote, the
// version selector, and the choice of the backdrop.
import { Dropdown } from "../Dropdown";

/** A vote on 10 as five stars, halves rounded up. */
export function ratingStars(vote: number): string {
  const n = Math.min(5, Math.max(0, Math.floor(vote / 2 + 0.5)));
  return "★".repeat(n) + "☆".repeat(5 - n);
}

export interface Version {
  id: number | string;
  name: string;
}

export function SourceSelector<V extends Version>({
  versions,
  selectedId,
  onSelect,
  className,
}: {
  versions: V[];
  selectedId: number | string;
  onSelect(version: V): void;
  className?: string;
}) {
  if (versions.length < 2) return null;
  return (
    <Dropdown
      id="source-selector"
      className={["source-selector", className].filter(Boolean).join(" ")}
      value={String(selectedId)}
      options={versions.map((v) => ({ value: String(v.id), label: v.name }))}
      onChange={(value) => {
        const chosen = versions.find((v) => String(v.id) === value);
        if (chosen) onSelect(chosen);
      }}
    />
  );
}

interface BackdropDetails {
  images?: { backdrops?: Array<{ file_path: string; iso_639_1: string | null }> };
  backdrop_path?: string | null;
}

/** The backdrop to show: a language-free picture of the details, else a fallback picture, else the details' own. */
export function chooseBackdrop(
  details: BackdropDetails | null,
  fallbackImages: readonly string[],
  fallbackUrl: string,
  index: number,
  imageUrl: (path: string, size: string) => string,
): string {
  const backdrops = (details?.images?.backdrops ?? []).filter((b) => b.iso_639_1 === null).slice(0, 5);
  if (backdrops.length > 0) return imageUrl(backdrops[index % backdrops.length].file_path, "original");
  const images = fallbackImages.filter((s) => s !== "");
  if (images.length > 0) return images[index % images.length];
  if (details?.backdrop_path) return imageUrl(details.backdrop_path, "original");
  return fallbackUrl;
}
