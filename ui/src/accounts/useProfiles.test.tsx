// @vitest-environment jsdom
import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useProfiles, type UseProfilesInput } from "./useProfiles";

afterEach(cleanup);

const guest = (resumeSession: () => Promise<void>): UseProfilesInput => ({
  userId: null,
  isLoggedIn: false,
  hasSavedSession: false,
  isCheckingSavedSession: true,
  resumeSession,
  selectSessionProfile: vi.fn(async () => {}),
  isGuest: true,
});

describe("a guest's saved session", () => {
  it("is resumed once the check ends, with no render that offers the provider screen before the resume starts", () => {
    const resumeSession = vi.fn(() => new Promise<void>(() => {}));
    const renders: { selected: boolean; due: boolean; resumed: number }[] = [];
    const input = guest(resumeSession);
    const { rerender } = renderHook(
      (props: UseProfilesInput) => {
        const p = useProfiles(props);
        renders.push({ selected: p.profileSelected, due: p.guestResumeDue, resumed: resumeSession.mock.calls.length });
        return p;
      },
      { initialProps: input },
    );
    rerender({ ...input, isCheckingSavedSession: false, hasSavedSession: true });

    expect(resumeSession).toHaveBeenCalledTimes(1);
    // The root shows the provider screen when the profile is selected and no resume is due.
    expect(renders.filter((r) => r.selected && !r.due && r.resumed === 0)).toEqual([]);
    expect(renders.at(-1)).toEqual({ selected: true, due: false, resumed: 1 });
  });

  it("without a saved session, the provider screen follows the check at once", () => {
    const resumeSession = vi.fn(async () => {});
    const input = guest(resumeSession);
    const { result, rerender } = renderHook((props: UseProfilesInput) => useProfiles(props), { initialProps: input });
    expect(result.current.profileSelected).toBe(false);
    rerender({ ...input, isCheckingSavedSession: false });
    expect(result.current.profileSelected).toBe(true);
    expect(result.current.guestResumeDue).toBe(false);
    expect(resumeSession).not.toHaveBeenCalled();
  });
});
