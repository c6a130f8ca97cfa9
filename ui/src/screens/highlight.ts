// markFirst splits a text around the first case-insensitive occurrence of needle.
export function markFirst(text: string, needle: string): [string, string, string] {
  const n = needle.trim();
  if (!n) return [text, "", ""];
  const i = text.toLowerCase().indexOf(n.toLowerCase());
  if (i < 0) return [text, "", ""];
  return [text.slice(0, i), text.slice(i, i + n.length), text.slice(i + n.length)];
}
