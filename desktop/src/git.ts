// A first look at a git link before the daemon's own check, which decides.

export function gitLinkProblem(url: string, ref: string): string | null {
  if (url.length > 2048 || !/^[\x21-\x7e]+$/.test(url)) return "The link must be at most 2,048 printable characters.";
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return "That is not a link.";
  }
  if (u.protocol !== "https:") return "Only https:// links can be published.";
  if (u.hostname === "" || u.pathname === "" || u.pathname === "/") return "The link needs a host and a path.";
  if (ref !== "") {
    if (ref.length > 200) return "The branch or tag must be at most 200 characters.";
    if (ref.startsWith("-") || ref.startsWith("/") || ref.includes("..") || ref.includes("@{"))
      return "That branch or tag name can't be used.";
  }
  return null;
}
