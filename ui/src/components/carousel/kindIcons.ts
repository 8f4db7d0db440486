// The small white pictures that mark a title's kind on poster badges and row
// titles: a film strip for films, a star for series. Data addresses, so an
// <img> shows them without a request and its alternative text names the kind.
function svgAddress(body: string, viewBox: string): string {
  return `data:image/svg+xml;utf8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}" fill="#fff">${body}</svg>`)}`;
}

export const FILM_ICON = svgAddress(
  '<path d="M3 3h18a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zm1 2v2h2V5H4zm14 0v2h2V5h-2zM4 9v2h2V9H4zm14 0v2h2V9h-2zM4 13v2h2v-2H4zm14 0v2h2v-2h-2zM4 17v2h2v-2H4zm14 0v2h2v-2h-2zM8 5v14h8V5H8z"/>',
  "0 0 24 24",
);

export const STAR_ICON = svgAddress(
  '<path d="M12 2.5l2.9 6.1 6.6.8-4.9 4.6 1.3 6.5L12 17.3l-5.9 3.2 1.3-6.5-4.9-4.6 6.6-.8z"/>',
  "0 0 24 24",
);
