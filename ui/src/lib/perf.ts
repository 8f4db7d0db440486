// Performance marks of the page, all named "zoq:" + the step, so that a
// trace or a benchmark finds them among the browser's own.
export function perfMark(name: string): void {
  try {
    performance.mark(`zoq:${name}`);
  } catch {
    /* marks are best effort */
  }
}
