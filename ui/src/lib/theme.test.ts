// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import shell from "../../index.html?raw";
import { currentTheme, setTheme, THEME_EVENT, THEME_KEY } from "./theme";

describe("theme", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
    document.documentElement.className = "dark";
  });

  it("switches the root class, stores the choice and fires one event", () => {
    document.documentElement.className = "dark";
    const seen = vi.fn();
    window.addEventListener(THEME_EVENT, seen);
    setTheme("light");
    expect(currentTheme()).toBe("light");
    expect(localStorage.getItem(THEME_KEY)).toBe("light");
    expect(seen).toHaveBeenCalledTimes(1);
    setTheme("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(localStorage.getItem(THEME_KEY)).toBe("dark");
    window.removeEventListener(THEME_EVENT, seen);
  });

  it("still switches for the page when storage refuses", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    setTheme("light");
    expect(currentTheme()).toBe("light");
  });
});

describe("the shell's theme script", () => {
  const script = /<script>([\s\S]*?)<\/script>/.exec(shell)![1];
  const run = () => new Function(script)();

  it.each<[string | null, string]>([
    [null, "dark"],
    ["light", "light"],
    ["dark", "dark"],
    ["LIGHT", "dark"],
  ])("stored %j starts %s", (stored, want) => {
    document.documentElement.className = "dark";
    localStorage.clear();
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    run();
    expect(currentTheme()).toBe(want);
  });

  it("starts dark when storage cannot be read", () => {
    document.documentElement.className = "dark";
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(run).not.toThrow();
    expect(currentTheme()).toBe("dark");
  });
});
