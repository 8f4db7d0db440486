// The main shell's sidebar: one button per tab, the settings badge of the
// IPTV status, and the sign-out button.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import logoUrl from "../assets/logo.svg";
import { LineIcon } from "../components/LineIcon";
import { TABS, type Tab } from "../navigation/NavigationProvider";
import { DASHBOARD_RESET_EVENT } from "../navigation/pageHooks";

const TITLE_KEYS: Record<Tab, string> = {
  search: "navigation:search",
  dashboard: "navigation:home",
  live: "navigation:live",
  watchlist: "navigation:watchlist",
  settings: "navigation:settings",
};

const svg = (path: ReactNode) => <LineIcon className="nav-icon">{path}</LineIcon>;

const ICONS: Record<Tab, ReactNode> = {
  search: svg(
    <>
      <circle cx="11" cy="11" r="7" />
      <path d="m20 20-3.5-3.5" />
    </>,
  ),
  dashboard: svg(<path d="M3 11 12 4l9 7v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z" />),
  live: svg(
    <>
      <rect x="3" y="7" width="18" height="13" rx="2" />
      <path d="m8 3 4 4 4-4" />
    </>,
  ),
  watchlist: svg(<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z" />),
  settings: svg(
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </>,
  ),
};

export interface SidebarProps {
  activeTab: Tab;
  onTabChange: (tab: Tab) => void;
  onLogout: () => void;
  iptvStatus?: "ok" | "warning" | "error";
}

export function Sidebar({ activeTab, onTabChange, onLogout, iptvStatus = "ok" }: SidebarProps) {
  const { t } = useTranslation("navigation");
  const click = (tab: Tab) => {
    if (tab === "dashboard" && activeTab === "dashboard") window.dispatchEvent(new Event(DASHBOARD_RESET_EVENT));
    onTabChange(tab);
  };
  return (
    <aside className="sidebar">
      <div className="sidebar-logo">
        <img className="logo-image" src={logoUrl} alt="Zoq Player" />
      </div>
      <nav className="sidebar-nav">
        {TABS.map((tab) => (
          <button
            key={tab}
            type="button"
            title={t(TITLE_KEYS[tab])}
            className={"nav-item" + (tab === activeTab ? " active" : "")}
            onClick={() => click(tab)}>
            <span className="nav-icon-container">
              {ICONS[tab]}
              {tab === activeTab && <span className="active-glow" />}
              {tab === "settings" && iptvStatus !== "ok" && (
                <span
                  className={`sidebar-badge sidebar-badge--${iptvStatus}`}
                  title={t(iptvStatus === "error" ? "navigation:iptv_no_content" : "navigation:iptv_vod_unavailable")}
                />
              )}
            </span>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <button type="button" className="nav-item logout-button" title={t("navigation:logout")} onClick={onLogout}>
          {svg(
            <>
              <path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4" />
              <path d="m16 17 5-5-5-5M21 12H9" />
            </>,
          )}
        </button>
      </div>
    </aside>
  );
}
