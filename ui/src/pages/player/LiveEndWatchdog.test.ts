// @vitest-environment jsdom
// The end of a film or episode is a network failure only when the stream
// broke off in a stall: a file that plays on to an end earlier than its
// stated duration stays a normal end.
import { renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useBrokenStreamWatchdog } from "./LiveEndWatchdog";
import { subscribePlaybackErrors, type PlaybackError } from "../../player/PlaybackErrorBus";

interface Step {
  time: number;
  buffering?: boolean;
  eof?: boolean;
}

/** Plays the steps (a 90 s item unless told) through the hook and gives the errors it published. */
function run(steps: Step[], options: { live?: boolean; duration?: number } = {}): PlaybackError[] {
  const seen: PlaybackError[] = [];
  const stop = subscribePlaybackErrors((e) => seen.push(e));
  const props = (s: Step) => ({ ...s, buffering: s.buffering ?? false, eof: s.eof ?? false });
  const hook = renderHook(
    ({ time, buffering, eof }) => useBrokenStreamWatchdog(eof, options.live ?? false, true, buffering, time, options.duration ?? 90),
    { initialProps: props({ time: 0 }) },
  );
  for (const s of steps) hook.rerender(props(s));
  hook.unmount();
  stop();
  return seen;
}

describe("a film's end", () => {
  it.each([
    [
      "a stall that the player ends as a file end, at 18 s of 90",
      [{ time: 10 }, { time: 18 }, { time: 18, buffering: true }, { time: 18.4 }, { time: 18.4, eof: true }],
      1,
    ],
    ["a file that plays on to its end 10 s before its stated duration", [{ time: 40 }, { time: 79.5 }, { time: 79.5, eof: true }], 0],
    [
      "an end long after a stall that playback recovered from",
      [{ time: 5, buffering: true }, { time: 5 }, { time: 20 }, { time: 30 }, { time: 30, eof: true }],
      0,
    ],
    ["a stall that ends at the stated end", [{ time: 85 }, { time: 85, buffering: true }, { time: 85, eof: true }], 0],
  ])("%s", (_case, steps, errors) => {
    expect(run(steps)).toEqual(Array.from({ length: errors }, () => ({ kind: "network", engine: "mpv" })));
  });

  it("leaves a live stream's end to the live reconnect", () => {
    expect(
      run(
        [
          { time: 18, buffering: true },
          { time: 18, eof: true },
        ],
        { live: true },
      ),
    ).toEqual([]);
  });
});
