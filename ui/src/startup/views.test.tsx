// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../i18n";
import { DASHBOARD_RESET_EVENT } from "../navigation/pageHooks";
import { Sidebar } from "./Sidebar";
import { UpdateNotice } from "./UpdateNotice";

beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["common"]);
});
afterEach(cleanup);

describe("Sidebar", () => {
  it("sends the dashboard reset only when Home is clicked on the dashboard, and badges settings", () => {
    const reset = vi.fn();
    window.addEventListener(DASHBOARD_RESET_EVENT, reset);
    const onTab = vi.fn();
    const { container, rerender } = render(<Sidebar activeTab="dashboard" onTabChange={onTab} onLogout={() => {}} iptvStatus="warning" />);
    const buttons = container.querySelectorAll(".sidebar-nav .nav-item");
    expect(buttons).toHaveLength(5);
    fireEvent.click(buttons[1]);
    expect(reset).toHaveBeenCalledTimes(1);
    expect(onTab).toHaveBeenLastCalledWith("dashboard");
    expect(container.querySelector(".sidebar-badge--warning")).not.toBeNull();
    rerender(<Sidebar activeTab="live" onTabChange={onTab} onLogout={() => {}} />);
    fireEvent.click(container.querySelectorAll(".sidebar-nav .nav-item")[1]);
    expect(reset).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".sidebar-badge")).toBeNull();
  });
});

describe("UpdateNotice", () => {
  const base = {
    version: "1.0.0",
    notes: null,
    progress: 0,
    error: null,
    checkForUpdate: vi.fn(),
    installUpdate: vi.fn(),
    dismiss: vi.fn(),
  };

  it.each([
    ["idle", {}, null],
    ["checking", {}, null],
    ["available", {}, ["Update now", "Later"]],
    ["downloading", { progress: 42.4 }, []],
    ["ready", {}, ["Restart now"]],
    ["error", { error: "Installing updates is not supported on this platform" }, ["Try again", "Later"]],
    ["error", { version: null, error: "offline" }, ["Later"]],
  ] as const)("%s %j", (status, extra, buttons) => {
    render(<UpdateNotice updater={{ ...base, status, ...extra } as never} />);
    if (buttons === null) {
      expect(document.querySelector(".update-notification")).toBeNull();
      return;
    }
    expect(screen.queryAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
    if (status === "downloading") {
      expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("42");
      expect(screen.getByText("42%")).toBeTruthy();
    }
    if (status === "error") {
      const detail = document.querySelector(".update-notification__error-detail")!.textContent;
      expect(detail).toMatch(
        (extra as { version?: null }).version === null ? /^Cannot check for updates/ : /^The update could not be downloaded/,
      );
    }
  });

  it("Later dismisses", () => {
    const dismiss = vi.fn();
    render(<UpdateNotice updater={{ ...base, status: "available", dismiss } as never} />);
    fireEvent.click(screen.getByText("Later"));
    expect(dismiss).toHaveBeenCalled();
  });
});
