// A channel's logo: the repository logo when the index has one, else the
// provider's icon, else a "TV" placeholder. Addresses that cannot be an image
// (not http(s), or the provider's broken "/picon/" paths) are never requested.
import { useEffect, useState } from "react";
import { peekPicon, resolvePicon } from "./picons";

export type PiconSize = "small" | "medium" | "large" | "xlarge" | "xxlarge";

export interface PiconProps {
  channelName: string;
  xtreamIcon?: string | null;
  size?: PiconSize;
  className?: string;
}

const BROKEN_PARTS = ["/PICON/", "/picon/", "undefined", "null"];

export function isUsableLogoUrl(url: string | null | undefined): url is string {
  return !!url && (url.startsWith("http://") || url.startsWith("https://")) && !BROKEN_PARTS.some((p) => url.includes(p));
}

export function Picon({ channelName, xtreamIcon, size = "medium", className }: PiconProps) {
  const [peek] = useState(() => peekPicon(channelName, xtreamIcon));
  const [shown, setShown] = useState<{ key: string; url: string | null; pending: boolean; failed: boolean }>(() => ({
    key: `${channelName}\u0000${xtreamIcon ?? ""}`,
    url: peek.url,
    pending: peek.isPending,
    failed: false,
  }));
  const key = `${channelName}\u0000${xtreamIcon ?? ""}`;
  if (shown.key !== key) {
    const next = peekPicon(channelName, xtreamIcon);
    setShown({ key, url: next.url, pending: next.isPending, failed: false });
  }

  useEffect(() => {
    if (!shown.pending || shown.key !== key) return;
    let live = true;
    resolvePicon(channelName, xtreamIcon).then(
      (url) => live && setShown((s) => (s.key === key ? { ...s, url, pending: false } : s)),
      () => live && setShown((s) => (s.key === key ? { ...s, url: xtreamIcon || null, pending: false } : s)),
    );
    return () => {
      live = false;
    };
  }, [shown.pending, shown.key, key, channelName, xtreamIcon]);

  const onError = () => setShown((s) => (s.url !== xtreamIcon && xtreamIcon ? { ...s, url: xtreamIcon } : { ...s, failed: true }));

  const classes = ["channel-logo", `channel-logo--${size}`, shown.pending ? "channel-logo--loading" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  const usable = !shown.failed && isUsableLogoUrl(shown.url);
  return (
    <div className={classes}>
      {usable ? (
        <img className="channel-logo__image" src={shown.url!} alt={channelName} loading="lazy" draggable={false} onError={onError} />
      ) : (
        <div className="channel-logo__placeholder">
          <span className="channel-logo__initials">TV</span>
        </div>
      )}
    </div>
  );
}
