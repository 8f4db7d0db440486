// The guide view of the live-TV page: the category's channels by time.
import { GuideGrid } from "./GuideGrid";
import type { LiveChannel } from "./liveChannels";
import { useGuideDays } from "./useGuideDays";

export function GuideTv({ channels, onChannelClick }: { channels: readonly LiveChannel[]; onChannelClick(c: LiveChannel): void }) {
  const days = useGuideDays(channels);
  return <GuideGrid channels={channels} onChannelClick={onChannelClick} {...days} />;
}
