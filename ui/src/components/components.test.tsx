// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../i18n";
import { showAppNotice } from "../lib/notices";
import { ConfirmDialog } from "./ConfirmDialog";
import { Dropdown } from "./Dropdown";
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
    fireEvent.click(screen.getByText("Reset this device"));
    expect(onReset).not.toHaveBeenCalled();
    await act(async () => void fireEvent.click(screen.getAllByText("Reset this device")[1]));
    expect(onReset).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".local-db-notice strong")?.textContent).toBe(
      " The reset did not complete. Close the app and try again.",
    );
    expect(screen.getByText("Reset this device").closest("button")!.disabled).toBe(false);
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

describe("Dropdown", () => {
  const options = [
    { value: "1", label: "Season 1" },
    { value: "2", label: "Season 2" },
    { value: "3", label: "Season 3" },
  ];
  const setup = (value = "2", disabled = false) => {
    const onChange = vi.fn();
    const view = render(
      <div>
        <Dropdown id="season-selector" value={value} options={options} onChange={onChange} disabled={disabled} />
        <p>outside</p>
      </div>,
    );
    const root = view.container.querySelector(".zoq-dropdown")!;
    const trigger = root.querySelector(".zoq-dropdown__trigger")!;
    const panel = () => document.body.querySelector("#season-selector-listbox")!;
    const focused = () => panel().querySelector(".zoq-dropdown__item--focused .zoq-dropdown__item-label")?.textContent;
    return { onChange, root, trigger, panel, focused };
  };

  it("shows the chosen label; the list lives in the body, closed, with its roles and the chosen option's check", () => {
    const { root, trigger, panel } = setup();
    expect(trigger.querySelector(".zoq-dropdown__value")!.textContent).toBe("Season 2");
    expect(root.contains(panel())).toBe(false);
    expect(panel().parentElement).toBe(document.body);
    expect(panel().classList.contains("zoq-dropdown__panel--open")).toBe(false);
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    expect(trigger.getAttribute("aria-controls")).toBe("season-selector-listbox");
    const active = panel().querySelector(".zoq-dropdown__item--active")!;
    expect(active.id).toBe("zoq-dropdown-opt-1");
    expect(active.getAttribute("aria-selected")).toBe("true");
    expect(active.querySelector(".zoq-dropdown__item-check")).not.toBeNull();
  });

  it("is driven by the keys: open on the chosen option, move within the ends, pick with Enter, close with Escape", () => {
    const { onChange, root, trigger, panel, focused } = setup();
    const key = (k: string) => fireEvent.keyDown(trigger, { key: k });
    key("ArrowDown");
    expect(root.classList.contains("zoq-dropdown--open")).toBe(true);
    expect(focused()).toBe("Season 2");
    expect(panel().getAttribute("aria-activedescendant")).toBe("zoq-dropdown-opt-1");
    key("ArrowDown");
    key("ArrowDown");
    expect(focused()).toBe("Season 3");
    key("ArrowUp");
    key("ArrowUp");
    key("ArrowUp");
    expect(focused()).toBe("Season 1");
    key("Enter");
    expect(onChange).toHaveBeenCalledWith("1");
    expect(root.classList.contains("zoq-dropdown--open")).toBe(false);
    key(" ");
    expect(root.classList.contains("zoq-dropdown--open")).toBe(true);
    // Escape taken by the list never reaches the page's own listeners.
    const pageEscape = vi.fn();
    window.addEventListener("keydown", pageEscape);
    key("Escape");
    window.removeEventListener("keydown", pageEscape);
    expect(pageEscape).not.toHaveBeenCalled();
    expect(root.classList.contains("zoq-dropdown--open")).toBe(false);
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("follows the mouse: hover focuses, a click picks, a press outside closes without a choice", () => {
    const { onChange, root, trigger, panel, focused } = setup();
    fireEvent.click(trigger);
    const third = panel().querySelector("#zoq-dropdown-opt-2")!;
    fireEvent.mouseEnter(third);
    expect(focused()).toBe("Season 3");
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(root.classList.contains("zoq-dropdown--open")).toBe(false);
    fireEvent.click(trigger);
    fireEvent.mouseDown(third);
    fireEvent.click(third);
    expect(onChange).toHaveBeenCalledExactlyOnceWith("3");
  });

  it("places the list under its button and follows it when a scroll, a resize or an animation's end moved it", () => {
    const { trigger, panel } = setup();
    let rect = { top: 100, bottom: 140, left: 30, width: 200 };
    vi.spyOn(trigger, "getBoundingClientRect").mockImplementation(() => ({ ...rect }) as DOMRect);
    const place = () => {
      const style = (panel() as HTMLElement).style;
      return [style.top, style.left, style.width];
    };
    fireEvent.click(trigger);
    expect(place()).toEqual(["144px", "30px", "200px"]);
    const moves: Array<[string, () => void]> = [
      ["scroll", () => fireEvent.scroll(document)],
      ["resize", () => fireEvent(window, new Event("resize"))],
      ["animationend", () => fireEvent.animationEnd(document.body)],
      ["transitionend", () => fireEvent.transitionEnd(document.body)],
    ];
    for (const [name, move] of moves) {
      rect = { ...rect, top: rect.top - 3, bottom: rect.bottom - 3 };
      move();
      expect(place(), name).toEqual([`${rect.bottom + 4}px`, "30px", "200px"]);
    }
  });

  it("when disabled neither opens nor reacts to keys", () => {
    const { root, trigger } = setup("2", true);
    fireEvent.click(trigger);
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    expect(root.classList.contains("zoq-dropdown--open")).toBe(false);
    expect(root.classList.contains("zoq-dropdown--disabled")).toBe(true);
  });
});
