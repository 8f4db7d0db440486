// @vitest-environment jsdom
// A category row of the films and series modes asks for the home batch of
// its shown titles: the first ten, those without a metadata id, once per row
// content.
import { render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { SeriesEntry } from "../../catalogue/lightIndexes";

const requests = vi.hoisted(() => [] as unknown[][]);
vi.mock("../../metadata/titleLinking", () => ({ requestShownM3uTitles: (items: unknown[]) => void requests.push(items) }));
vi.mock("../../components/carousel/CarouselRows", () => ({ VirtualCarousel: () => null, LazyCategory: () => null }));
const { LightCategoryRow } = await import("./LightCategoryRows");

const entry = (id: number, tmdbId = 0): SeriesEntry => ({
  id,
  name: `T${id}`,
  iconPrefixId: -1,
  iconSuffix: "",
  tmdbId,
  categoryId: "5",
  added: 0,
});
const props = { iconPrefixes: [], onItemClick: () => {}, onSeeAll: () => {}, gap: 8, seeAllLabel: "See All" };

beforeEach(() => void (requests.length = 0));

describe("shown titles of a category row", () => {
  it("requests the first ten titles that have no metadata id, again only when the row changes", () => {
    const titles = [entry(1), entry(2, 77), entry(3), ...Array.from({ length: 9 }, (_, i) => entry(10 + i))];
    const category = { id: "5", name: "Action", type: "series" as const, titles };
    const view = render(<LightCategoryRow category={category} type="series" {...props} />);
    expect(requests).toEqual([
      [1, 3, 10, 11, 12, 13, 14, 15, 16].map((id) => ({ kind: "series", id })), // 17 and 18 are past the first ten
    ]);
    view.rerender(<LightCategoryRow category={category} type="series" {...props} gap={12} />);
    expect(requests).toHaveLength(1);
    view.rerender(<LightCategoryRow category={{ ...category, titles: [entry(40)] }} type="series" {...props} />);
    expect(requests.at(-1)).toEqual([{ kind: "series", id: 40 }]);
  });
});
