// The components this desktop build ships or runs on, with the public source
// of the version it is built against (the settings page's licences dialog).
// The program runs its player inside the process through libmpv and takes
// FFmpeg, the web view and the rest from the system's packages (Debian 12):
// the source addresses are those packages' sources at that version.
const debianSource = (pkg: string, version: string) => `https://sources.debian.org/src/${pkg}/${version}/`;

export const BUNDLED_COMPONENTS = [
  { name: "libmpv", version: "0.35.1", licence: "GPL-2.0-or-later", source: debianSource("mpv", "0.35.1-4") },
  {
    name: "FFmpeg (libavcodec, libavformat, …)",
    version: "5.1.9",
    licence: "GPL-2.0-or-later",
    source: debianSource("ffmpeg", "7:5.1.9-0+deb12u1"),
  },
  {
    name: "WebKitGTK",
    version: "2.50.6",
    licence: "LGPL-2.1-or-later, BSD-2-Clause",
    source: debianSource("webkit2gtk", "2.50.6-1~deb12u2"),
  },
  { name: "GTK", version: "3.24.38", licence: "LGPL-2.1-or-later", source: debianSource("gtk+3.0", "3.24.38-2~deb12u3") },
  { name: "SQLite", version: "3.40.1", licence: "blessing (public domain)", source: debianSource("sqlite3", "3.40.1-2+deb12u2") },
  { name: "libcurl", version: "7.88.1", licence: "curl", source: debianSource("curl", "7.88.1-10+deb12u15") },
  { name: "OpenSSL", version: "3.0.19", licence: "Apache-2.0", source: debianSource("openssl", "3.0.19-1~deb12u2") },
  { name: "libsecret", version: "0.20.5", licence: "LGPL-2.1-or-later", source: debianSource("libsecret", "0.20.5-3") },
  { name: "ICU", version: "72.1", licence: "Unicode-DFS-2016", source: debianSource("icu", "72.1-3+deb12u1") },
  { name: "PCRE2", version: "10.42", licence: "BSD-3-Clause", source: debianSource("pcre2", "10.42-1+deb12u2") },
  { name: "RE2", version: "2022-06-01", licence: "BSD-3-Clause", source: debianSource("re2", "20220601+dfsg-1") },
  { name: "simdjson", version: "3.0.1", licence: "Apache-2.0", source: debianSource("simdjson", "3.0.1-1") },
  { name: "libsodium", version: "1.0.18", licence: "ISC", source: debianSource("libsodium", "1.0.18-1+deb12u1") },
] as const;
