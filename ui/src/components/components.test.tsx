// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../i18n";
import { showAppNotice } from "../lib/notices";
import { ConfirmDialog } from "./ConfirmDialog";
import { ErrorBoundary } from "./ErrorBoundary";
import { LocalDbNotice } from "./LocalDbNotice";
import { AppNotice } from "./Notices";
import { buttonRoleProps, ZoqButton } from "./ZoqButton";

beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["common", "settings"]);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("ConfirmDialog", () => {
  it("cancels on Escape and on the backdrop, not on a click inside", () => {
    const onCancel = vi.fn();
    const { container } = render(<ConfirmDialog isOpen title="T" message="M" onCancel={onCancel} onConfirm={() => {}} />);
    fireEvent.click(container.querySelector(".confirm-modal")!);
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector(".confirm-modal-backdrop")!);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("without onConfirm shows only the cancel button and the extra action", () => {
    render(<ConfirmDialog isOpen title="T" message="M" onCancel={() => {}} extraAction={{ label: "Extra", onClick: () => {} }} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel", "Extra"]);
  });

  it("renders nothing while closed", () => {
    const { container } = render(<ConfirmDialog isOpen={false} title="T" message="M" onCancel={() => {}} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("AppNotice", () => {
  it("shows a bare key for 4000 ms, a record for its own time, and a new notice restarts the time", () => {
    vi.useFakeTimers();
    render(<AppNotice />);
    const notice = () => document.querySelector(".app-notice")!.textContent;
    act(() => showAppNotice("watchlist_update_failed"));
    expect(notice()).toBe("My List could not be updated. Please try again.");
    act(() => void vi.advanceTimersByTime(3000));
    act(() => showAppNotice("link_fallback_message", { values: { url: "https://x.example" }, ms: 8000 }));
    act(() => void vi.advanceTimersByTime(7000));
    expect(notice()).toBe("Open this address on a phone or a computer: https://x.example");
    act(() => void vi.advanceTimersByTime(1000));
    expect(notice()).toBe("");
  });
});

describe("LocalDbNotice", () => {
  it("shows nothing unless damaged; runs the reset once confirmed and says when it failed", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onReset = vi.fn(() => Promise.reject(new Error("full reset unavailable")));
    const { container, rerender } = render(<LocalDbNotice damaged={false} onReset={onReset} />);
    expect(container.innerHTML).toBe("");
    rerender(<LocalDbNotice damaged onReset={onReset} />);
    fireEvent.click(screen.getByText("Reset this device's data"));
    expect(onReset).not.toHaveBeenCalled();
    await act(async () => void fireEvent.click(screen.getAllByText("Reset this device's data")[1]));
    expect(onReset).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".local-db-notice strong")?.textContent).toBe(
      " The reset did not complete. Close the app and try again.",
    );
    expect(screen.getByText("Reset this device's data").closest("button")!.disabled).toBe(false);
  });
});

describe("ErrorBoundary", () => {
  function Thrower({ fail }: { fail: { on: boolean } }) {
    if (fail.on) throw new Error("boom at http://panel.example:8080/live/u/p/1.ts");
    return <p>fine</p>;
  }

  it("shows the panel, logs redacted, retries, and offers the close button when given", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fail = { on: true };
    const onClose = vi.fn();
    render(
      <ErrorBoundary context="Search" onClose={onClose}>
        <Thrower fail={fail} />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toContain("Something went wrong");
    const line = error.mock.calls.find((c) => c[0] === "[ErrorBoundary:Search] Erreur de rendu");
    expect(line).toBeDefined();
    expect(String((line![1] as Error).message)).not.toContain("/u/p/");
    fireEvent.click(screen.getByText("Back"));
    expect(onClose).toHaveBeenCalled();
    fail.on = false;
    fireEvent.click(screen.getByText("Try again"));
    expect(screen.getByText("fine")).toBeTruthy();
  });
});

describe("ZoqButton and buttonRoleProps", () => {
  it("builds the class list and the label span", () => {
    const { container } = render(
      <ZoqButton className="x" iconLeft="<">
        Go
      </ZoqButton>,
    );
    const button = container.querySelector("button")!;
    expect(button.className).toBe("zoq-btn zoq-btn--primary zoq-btn--medium zoq-btn--blue x");
    expect(button.getAttribute("type")).toBe("button");
    expect([...button.children].map((c) => c.className)).toEqual(["zoq-btn__icon zoq-btn__icon--left", "zoq-btn__label"]);
  });

  it("activates on Enter or Space on the element itself only", () => {
    const activate = vi.fn();
    const { container } = render(
      <div {...buttonRoleProps(activate)}>
        <span>child</span>
      </div>,
    );
    const el = container.firstElementChild!;
    fireEvent.keyDown(el, { key: "Enter" });
    fireEvent.keyDown(el, { key: " " });
    fireEvent.keyDown(el.firstElementChild!, { key: "Enter" });
    expect(activate).toHaveBeenCalledTimes(2);
    expect(el.getAttribute("role")).toBe("button");
  });
});
