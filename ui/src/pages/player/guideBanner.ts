// What the guide says about the playing channel: the programme on air and
// the next one, shown for 5 s when the channel starts and then with the
// controls; read again every minute and when the guide changes.
import { useEffect, useRef, useState } from "react";
import { EPG_UPDATED_EVENT, getNowAndNext, type NowNextProgram } from "../../guide/guideService";
import { guideIdOf } from "../../live/liveChannels";
import { getEpgEnabled, preferencesStore } from "../../stores/Preferences";
import { useStore } from "../../stores/store";
import type { PlayableItem } from "../../playback/playable";

const SHOW_MS = 5000;
const REFRESH_MS = 60_000;

export function useChannelEpg(channel: PlayableItem | null, isLive: boolean, controlsVisible: boolean) {
  const enabled = useStore(preferencesStore, () => getEpgEnabled());
  const id = channel && isLive ? guideIdOf(channel as { matched_epg_id?: string; epg_channel_id?: string }) : "";
  const [programs, setPrograms] = useState<{ now: NowNextProgram | null; next: NowNextProgram | null }>({ now: null, next: null });
  const [timed, setTimed] = useState(false);
  const current = useRef(id);
  current.current = id;

  useEffect(() => {
    setPrograms({ now: null, next: null });
    if (!enabled || !id) {
      setTimed(false);
      return;
    }
    const read = () =>
      getNowAndNext(id).then(
        (r) => current.current === id && setPrograms(r),
        () => current.current === id && setPrograms({ now: null, next: null }),
      );
    void read();
    setTimed(true);
    const hide = setTimeout(() => setTimed(false), SHOW_MS);
    const timer = setInterval(read, REFRESH_MS);
    window.addEventListener(EPG_UPDATED_EVENT, read);
    return () => {
      clearTimeout(hide);
      clearInterval(timer);
      window.removeEventListener(EPG_UPDATED_EVENT, read);
    };
  }, [id, enabled]);

  useEffect(() => {
    if (controlsVisible) setTimed(false);
  }, [controlsVisible]);

  return { nowProgram: programs.now, nextProgram: programs.next, isVisible: (controlsVisible || timed) && programs.now !== null };
}
