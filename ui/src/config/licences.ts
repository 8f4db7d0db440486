// The components shipped with the desktop player, with the public source
// address of the version shipped (the settings page's licences dialog).
export const BUNDLED_COMPONENTS = [
  {
    name: "mpv (mpv.exe)",
    version: "0.41.0-35-gc0d989c83",
    licence: "GPL-3.0-or-later",
    source: "https://github.com/mpv-player/mpv/tree/c0d989c83",
  },
  {
    name: "FFmpeg (dans mpv.exe)",
    version: "N-122267-gabb152413",
    licence: "GPL-3.0-or-later",
    source: "https://git.ffmpeg.org/gitweb/ffmpeg.git/commit/abb152413",
  },
  {
    name: "mpv-winbuild-cmake (recette de compilation)",
    version: "—",
    licence: "GPL-3.0-or-later",
    source: "https://github.com/shinchiro/mpv-winbuild-cmake",
  },
] as const;
