// The in-player channel switcher: the live categories and a two-column
// channel grid on the left of the narrowed picture.
import { ChannelGrid } from "../../live/ChannelGrid";
import { LiveCategoriesSidebar } from "../../live/LiveCategoriesSidebar";
import type { LiveChannel } from "../../live/liveChannels";
import "../../live/live.css";
import type { LiveTvData } from "../../player/channelSwitcher";
import { inertWhile } from "./inert";

export interface ChannelSwitcherProps {
  liveTvData: LiveTvData;
  isOpen: boolean;
  selectedCategoryId: string;
  onSelectCategory(id: string): void;
  filteredChannels: LiveChannel[];
  activeChannelId: number | string;
  onChannelClick(channel: LiveChannel): void;
  onClose(): void;
}

export function ChannelSwitcher(p: ChannelSwitcherProps) {
  const open = p.isOpen;
  return (
    <div
      className={`channel-switcher${open ? " channel-switcher--open" : ""}`}
      {...inertWhile(!open)}
      data-active-channel={p.activeChannelId}>
      {open && <div className="channel-switcher__backdrop" onClick={p.onClose} />}
      <div className={`channel-switcher__sidebar${open ? " channel-switcher__sidebar--visible" : ""}`}>
        <LiveCategoriesSidebar
          categories={p.liveTvData.categories}
          selectedCategory={p.selectedCategoryId}
          onSelectCategory={p.onSelectCategory}
          pinnedCategoryIds={p.liveTvData.pinnedCategories}
          onTogglePin={p.liveTvData.togglePin}
          totalChannels={p.liveTvData.totalChannels}
        />
      </div>
      <div className={`channel-switcher__grid${open ? " channel-switcher__grid--visible" : ""}`}>
        {open && <ChannelGrid channels={p.filteredChannels} onChannelClick={p.onChannelClick} maxColumns={2} />}
      </div>
    </div>
  );
}
