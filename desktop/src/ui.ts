// A few DOM helpers; the page builds its screens from plain elements.
import { ApiError } from "./api";

type Child = Node | string | null | undefined | false;
type Attrs = Record<string, string | boolean | number | EventListener | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = String(v);
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c);
  }
  return el;
}

// An error as the page shows it: the sentence, then the catalogue id small.
export function errorLine(e: unknown): HTMLElement {
  const p = h("p", { class: "error", role: "alert" });
  if (e instanceof ApiError) {
    p.append(e.line);
    if (e.catalogued && e.catalogued.id && !e.signedOut) p.append(" ", h("small", { class: "err-id" }, e.catalogued.id));
  } else if (e instanceof Error) {
    p.append(e.message);
  } else {
    p.append(String(e));
  }
  return p;
}

export function isAbort(e: unknown): boolean {
  return e instanceof DOMException && e.name === "AbortError";
}

// A labelled field: the label names the input for assistive technology.
let fieldSeq = 0;
export function field(label: string, input: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement): HTMLElement {
  if (!input.id) input.id = `f${++fieldSeq}`;
  return h("div", { class: "field" }, h("label", { for: input.id }, label), input);
}

export function button(text: string, onclick: () => void, cls = ""): HTMLButtonElement {
  return h("button", { type: "button", class: cls, onclick: () => onclick() }, text);
}

export function when(ms: number | string | undefined): string {
  if (ms === undefined || ms === "" || ms === 0) return "";
  const d = typeof ms === "number" ? new Date(ms > 1e12 ? ms : ms * 1000) : new Date(ms);
  if (Number.isNaN(d.getTime())) return String(ms);
  return d.toLocaleString();
}

// Log lines as the daemon gives them ({time, stream, text}), one text a line.
export function logText(lines: unknown[] | undefined): string {
  return (lines ?? [])
    .map((x) => (typeof x === "string" ? x : typeof (x as { text?: unknown })?.text === "string" ? (x as { text: string }).text : JSON.stringify(x)))
    .join("\n");
}
