// The source form's button that copies a playlist file from the device.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ZoqButton } from "../../components/ZoqButton";
import { importLocalPlaylist, LocalM3uFileError } from "../../sources/localPlaylist";
import type { ProviderCredentials } from "../../vault/StorageService";

export function LocalPlaylistButton({
  onImported,
  onError,
  disabled,
}: {
  onImported(creds: ProviderCredentials): Promise<void> | void;
  onError(text: string | null): void;
  disabled?: boolean;
}) {
  const { t } = useTranslation("auth");
  const input = useRef<HTMLInputElement>(null);
  const [progress, setProgress] = useState<number | null>(null);

  const chosen = async (file: File | undefined) => {
    if (!file) return;
    onError(null);
    setProgress(0);
    try {
      const creds = await importLocalPlaylist(file, (f) => setProgress(f));
      await onImported(creds);
    } catch (err) {
      const code = err instanceof LocalM3uFileError ? err.code : "copy_failed";
      onError(t(`auth:error_m3u_file_${code}`));
    } finally {
      setProgress(null);
      if (input.current) input.current.value = "";
    }
  };

  return (
    <>
      <input
        ref={input}
        type="file"
        hidden
        className="local-playlist-input"
        accept=".m3u,.m3u8,audio/x-mpegurl,application/vnd.apple.mpegurl"
        onChange={(e) => void chosen(e.target.files?.[0])}
      />
      <ZoqButton
        variant="secondary"
        className="local-playlist-button"
        disabled={disabled || progress !== null}
        onClick={() => input.current?.click()}>
        {progress === null ? t("auth:btn_m3u_file") : t("auth:m3u_file_copying", { progress: Math.floor(progress * 100) })}
      </ZoqButton>
    </>
  );
}
