import { Link, Outlet, useNavigate } from "@tanstack/react-router";
import { Activity, Gauge, Moon, Network, Server, Sun, type LucideIcon } from "lucide-react";
import { useState, type FormEvent } from "react";
import { useMeta } from "../api/hooks";
import { formatRetention } from "../lib/format";
import { setTheme, useTheme } from "../lib/theme";
import { cn } from "../lib/utils";
import { SearchInput } from "./common";
import { Button } from "./ui";

const NAV: { label: string; icon: LucideIcon; to: "/" | "/interfaces" | "/poller"; exact?: boolean }[] = [
  { label: "Devices", icon: Server, to: "/", exact: true },
  { label: "Interfaces", icon: Network, to: "/interfaces" },
  { label: "Poller", icon: Gauge, to: "/poller" },
];

function NavLinks({ vertical }: { vertical: boolean }) {
  return (
    <>
      {NAV.map((n) => (
        <Link
          key={n.to}
          to={n.to}
          data-testid={`nav-${n.label.toLowerCase()}`}
          activeOptions={{ exact: !!n.exact, includeSearch: false }}
          className={cn(
            "flex items-center gap-2 rounded-md px-3 py-1.5 text-sm text-muted-foreground hover:bg-accent hover:text-accent-foreground",
            vertical ? "w-full" : "shrink-0",
          )}
          activeProps={{ className: "bg-accent !text-foreground font-medium", "aria-current": "page" }}
        >
          <n.icon className="size-4" aria-hidden />
          {n.label}
        </Link>
      ))}
    </>
  );
}

function QuickSearch() {
  const [text, setText] = useState("");
  const navigate = useNavigate();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const q = text.trim();
    if (q) void navigate({ to: "/interfaces", search: { q } });
  };
  return (
    <form role="search" onSubmit={submit} data-testid="top-search" className="w-full max-w-sm">
      <SearchInput value={text} onChange={setText} placeholder="Find a port or customer…" label="Search ports and customers" />
    </form>
  );
}

function ThemeButton() {
  const theme = useTheme();
  const dark = theme === "dark";
  return (
    <Button
      variant="ghost"
      size="icon"
      data-testid="theme-toggle"
      aria-label={dark ? "Switch to light theme" : "Switch to dark theme"}
      title={dark ? "Light theme" : "Dark theme"}
      onClick={() => setTheme(dark ? "light" : "dark")}
    >
      {dark ? <Sun aria-hidden /> : <Moon aria-hidden />}
    </Button>
  );
}

function Footer() {
  const meta = useMeta();
  const m = meta.data;
  return (
    <footer data-testid="footer" className="border-t px-4 py-3 text-xs text-muted-foreground">
      orvo <span className="mono">{m ? m.version : "…"}</span>
      {m?.build ? ` (${m.build})` : ""}
      {m ? ` · hot retention ${formatRetention(m.retention?.hot)}` : ""}
    </footer>
  );
}

export function AppShell() {
  return (
    <div className="flex min-h-screen flex-col">
      <header className="sticky top-0 z-30 flex h-12 items-center gap-4 border-b bg-card/95 px-4 backdrop-blur">
        <Link to="/" search={{}} className="flex shrink-0 items-center gap-2 font-semibold">
          <Activity className="size-5 text-primary" aria-hidden />
          orvo
        </Link>
        <div className="flex flex-1 justify-center">
          <QuickSearch />
        </div>
        <ThemeButton />
      </header>
      <nav className="flex gap-1 overflow-x-auto border-b bg-card px-2 py-1.5 lg:hidden" aria-label="Main">
        <NavLinks vertical={false} />
      </nav>
      <div className="flex flex-1">
        <aside className="sticky top-12 hidden h-[calc(100vh-3rem)] w-48 shrink-0 border-r bg-card p-2 lg:block">
          <nav className="flex flex-col gap-1" aria-label="Main">
            <NavLinks vertical />
          </nav>
        </aside>
        <div className="flex min-w-0 flex-1 flex-col">
          <main className="mx-auto w-full max-w-[1800px] flex-1 p-4">
            <Outlet />
          </main>
          <Footer />
        </div>
      </div>
    </div>
  );
}
