// @vitest-environment jsdom
// The categories sidebar: the view switch only with the guide on, the pinned
// section only while something is pinned, and a pin click that does not select.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../i18n";
import { LiveCategoriesSidebar } from "./LiveCategoriesSidebar";
import { OTHER_CATEGORY_ID } from "./liveChannels";

const CATEGORIES = [
  { category_id: "1", category_name: "News", parent_id: 0 },
  { category_id: "2", category_name: "Kids", parent_id: 0 },
  { category_id: OTHER_CATEGORY_ID, category_name: "", parent_id: 0 },
];
beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["tv", "dashboard"]);
});
afterEach(cleanup);

function sidebar(extra: Partial<Parameters<typeof LiveCategoriesSidebar>[0]> = {}) {
  const props = {
    categories: CATEGORIES,
    selectedCategory: "favorites",
    onSelectCategory: vi.fn(),
    pinnedCategoryIds: new Set<string>(),
    onTogglePin: vi.fn(),
    totalChannels: 42,
    ...extra,
  };
  return { props, ...render(<LiveCategoriesSidebar {...props} />) };
}

describe("categories sidebar", () => {
  it("shows the heading and count without the guide, the two-button switch with it", () => {
    const plain = sidebar();
    expect(plain.container.querySelector(".tv-categories-sidebar__count")?.textContent).toBe("42");
    expect(plain.container.querySelector(".tv-categories-sidebar__switch")).toBeNull();
    cleanup();
    const onViewModeChange = vi.fn();
    const guided = sidebar({ viewMode: "grid", onViewModeChange });
    const buttons = guided.container.querySelectorAll(".tv-categories-sidebar__switch button");
    expect([...buttons].map((b) => [b.textContent, b.className])).toEqual([
      ["Channels", "active"],
      ["Guide", ""],
    ]);
    fireEvent.click(buttons[1]);
    expect(onViewModeChange).toHaveBeenCalledWith("epg");
  });

  it("lists pinned categories only while some are pinned; a pin click toggles without selecting; 'other' is named at display", () => {
    const { container, props, rerender } = sidebar({ pinnedCategoryIds: new Set(["2"]) });
    const pinned = container.querySelector(".tv-categories-sidebar__pinned")!;
    expect(pinned.textContent).toContain("Kids");
    fireEvent.click(pinned.querySelector(".tv-categories-sidebar__pin")!);
    expect(props.onTogglePin).toHaveBeenCalledWith("2");
    expect(props.onSelectCategory).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector('.tv-categories-sidebar__scroll [data-category-id="1"]')!);
    expect(props.onSelectCategory).toHaveBeenCalledWith("1");
    expect(container.querySelector(`[data-category-id="${OTHER_CATEGORY_ID}"]`)?.textContent).toContain("Other");

    rerender(<LiveCategoriesSidebar {...props} pinnedCategoryIds={new Set()} />);
    expect(container.querySelector(".tv-categories-sidebar__pinned")).toBeNull();
  });
});
