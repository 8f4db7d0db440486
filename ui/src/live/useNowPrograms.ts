// What is on air now on a list of channels, read from the guide every minute
// and whenever the guide changes; a read that finishes after the list changed
// is dropped.
import { useEffect, useRef, useState } from "react";
import { EPG_UPDATED_EVENT, getNowPrograms, type NowProgram } from "../guide/guideService";
import { guideIdsOf, type LiveChannel } from "./liveChannels";

const REFRESH_MS = 60_000;
const EMPTY: ReadonlyMap<string, NowProgram> = new Map();

export function useNowPrograms(channels: readonly LiveChannel[], enabled: boolean): ReadonlyMap<string, NowProgram> {
  const [programs, setPrograms] = useState<ReadonlyMap<string, NowProgram>>(EMPTY);
  const latest = useRef(channels);
  latest.current = channels;

  useEffect(() => {
    if (!enabled) {
      setPrograms(EMPTY);
      return;
    }
    let live = true;
    const read = () => {
      const asked = latest.current;
      const ids = guideIdsOf(asked);
      if (ids.length === 0) return setPrograms(EMPTY);
      void getNowPrograms(ids).then((m) => live && latest.current === asked && setPrograms(m));
    };
    read();
    const timer = setInterval(read, REFRESH_MS);
    window.addEventListener(EPG_UPDATED_EVENT, read);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener(EPG_UPDATED_EVENT, read);
    };
  }, [channels, enabled]);

  return enabled ? programs : EMPTY;
}
