// A provider's title as the rows show it: without its language tag in front,
// without the quality marks and what follows them, without a final year.
// A mark counts only as a word of its own ("HD" cuts "Heat HD", never
// "Birthday"), and a title that is nothing but a year keeps it ("1917").
const LEADING_TAG = /^\s*(?:FR|EN|VO|VF|VOST|MULTI)\s*[-:]+\s*/i;
const QUALITY = /\s*\b(?:4K|UHD|1080p|720p|HD|HEVC|H265|HDR)\b/i;
const FINAL_YEAR = /(?<=\S)\s*(?:\(\d{4}\)|\b\d{4})$/;

export function cleanDisplayTitle(title: string | null | undefined): string {
  if (!title) return "";
  let out = title.replace(LEADING_TAG, "");
  const quality = QUALITY.exec(out);
  if (quality) out = out.slice(0, quality.index);
  return out.trimEnd().replace(FINAL_YEAR, "").trim();
}
