import * as Tooltip from "@radix-ui/react-tooltip";
import {
  AlertTriangle,
  Ban,
  CircleCheck,
  CircleHelp,
  CircleX,
  Search,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import type { ReactNode } from "react";
import { asApiError } from "../api/error";
import { ifStatusLook, pollStateTone, reachabilityLook, warningText, type StatusIcon, type Tone } from "../lib/status";
import { cn } from "../lib/utils";
import { Badge, Button } from "./ui";

const ICONS: Record<StatusIcon, LucideIcon> = {
  check: CircleCheck,
  x: CircleX,
  warning: AlertTriangle,
  question: CircleHelp,
  wrench: Wrench,
  ban: Ban,
};

export const TONE_TEXT: Record<Tone, string> = {
  up: "text-up",
  down: "text-down",
  warn: "text-warn",
  unknown: "text-unknown",
  maint: "text-maint",
};

export function HoverHint({ content, children, side = "top" }: { content: ReactNode; children: ReactNode; side?: "top" | "bottom" | "left" | "right" }) {
  return (
    <Tooltip.Root delayDuration={150}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          side={side}
          sideOffset={6}
          className="z-50 max-w-xs rounded-md border bg-card px-2.5 py-1.5 text-xs text-card-foreground shadow-lg animate-in fade-in-0 zoom-in-95"
        >
          {content}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

// A status label shown (true), or only to screen readers (false), or, with
// "sm", shown from small screens up and on phones only to screen readers.
type LabelShown = boolean | "sm";

function labelClass(shown: LabelShown): string {
  return shown === "sm" ? "sr-only text-sm sm:not-sr-only" : shown ? "text-sm" : "sr-only";
}

export function ReachabilityIcon({
  value,
  showLabel = false,
  className,
}: {
  value: string | null | undefined;
  showLabel?: LabelShown;
  className?: string;
}) {
  const look = reachabilityLook(value);
  const Icon = ICONS[look.icon];
  return (
    <span className={cn("inline-flex items-center gap-1.5", TONE_TEXT[look.tone])} data-status={look.state} title={look.label}>
      <Icon className={cn("size-4 shrink-0", className)} aria-hidden />
      <span className={labelClass(showLabel)}>{look.label}</span>
    </span>
  );
}

// stale: the device is down, so the status shown is not current.
export function IfStatus({
  admin,
  oper,
  showLabel = true,
  stale = false,
}: {
  admin: number | string;
  oper: number | string;
  showLabel?: boolean;
  stale?: boolean;
}) {
  const look = ifStatusLook(admin, oper);
  const Icon = ICONS[look.icon];
  return (
    <span
      className={cn("inline-flex items-center gap-1.5", TONE_TEXT[look.tone])}
      data-oper={String(oper)}
      data-admin={String(admin)}
      data-stale={stale ? "" : undefined}
      title={stale ? `${look.label}: the device is down, so the status last discovered is not current` : look.label}
    >
      <Icon className="size-4 shrink-0" aria-hidden />
      <span className={labelClass(showLabel)}>{look.label}</span>
    </span>
  );
}

export function PollStateBadge({ state }: { state: string }) {
  const tone = pollStateTone(state);
  if (!tone) return <span className="text-muted-foreground">{state}</span>;
  return <Badge variant={tone === "down" ? "down" : "warn"}>{state}</Badge>;
}

export function WarningBadge({ code, count, compact = false }: { code: string; count?: number; compact?: boolean }) {
  const t = warningText(code, count);
  return (
    <HoverHint
      content={
        <>
          <span className="mono font-bold">{code}</span>
          <br />
          {t.explanation}
        </>
      }
    >
      <span tabIndex={0} data-testid="warning-badge" data-code={code} className="inline-flex rounded">
        <Badge variant="warn">
          <AlertTriangle aria-hidden />
          {compact ? "warning" : t.full}
        </Badge>
      </span>
    </HoverHint>
  );
}

export function ErrorBox({ error, onRetry, className }: { error: unknown; onRetry?: () => void; className?: string }) {
  const e = asApiError(error);
  return (
    <div role="alert" data-testid="error-box" className={cn("rounded-md border border-down/60 bg-down/10 px-3 py-2 text-sm", className)}>
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <div>
            <span className="font-bold text-down">{e.title}</span>
            {e.status !== 0 && <span className="ml-2 text-xs text-muted-foreground">HTTP {e.status}</span>}
          </div>
          {e.detail && <div className="mt-0.5 break-words text-muted-foreground">{e.detail}</div>}
        </div>
        {onRetry && (
          <Button size="sm" onClick={onRetry}>
            Retry
          </Button>
        )}
      </div>
    </div>
  );
}

// What a table cell shows for a value it does not have.
export function NoValue() {
  return <span className="text-muted-foreground">—</span>;
}

// A text cut at the column's width (className sets it), whole on hover.
export function Truncated({ text, className }: { text: string | null | undefined; className: string }) {
  if (!text) return <NoValue />;
  return (
    <span className={cn("block truncate", className)} title={text}>
      {text}
    </span>
  );
}

// FoldedLine carries under a cell's own text, on screens narrower than
// `until` (768 px, or 1280 px with "xl"), what a column that such screens
// leave out would show (an alias, a device, an error). It takes the width
// the cell has without it, so that it never widens the table; it wraps to
// two lines, or cuts at one with `oneLine`.
export function FoldedLine({
  children,
  title,
  oneLine = false,
  until = "md",
}: {
  children: ReactNode;
  title?: string;
  oneLine?: boolean;
  until?: "md" | "xl";
}) {
  return (
    <span
      data-testid="folded-line"
      title={title}
      className={cn(
        "block w-0 min-w-full text-xs font-normal text-muted-foreground",
        until === "md" ? "md:hidden" : "xl:hidden",
        oneLine ? "truncate" : "line-clamp-2 break-words whitespace-normal",
      )}
    >
      {children}
    </span>
  );
}

export function EmptyState({ icon: Icon, title, hint }: { icon: LucideIcon; title: ReactNode; hint?: ReactNode }) {
  return (
    <div data-testid="empty-state" className="flex flex-col items-center justify-center gap-2 px-4 py-12 text-center">
      <Icon className="size-8 text-muted-foreground" aria-hidden />
      <div className="font-medium">{title}</div>
      {hint && <div className="max-w-md text-sm text-muted-foreground">{hint}</div>}
    </div>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="mb-4 flex flex-wrap items-end justify-between gap-3">
      <div className="min-w-0">
        <h1 className="truncate text-xl font-semibold">{title}</h1>
        {subtitle && <div className="mt-0.5 text-sm text-muted-foreground">{subtitle}</div>}
      </div>
      {actions && <div className="flex flex-wrap items-center gap-2">{actions}</div>}
    </div>
  );
}

export function SearchInput({
  value,
  onChange,
  placeholder,
  label,
  testId,
  className,
  autoFocus,
}: {
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  label: string;
  testId?: string;
  className?: string;
  autoFocus?: boolean;
}) {
  return (
    <div className={cn("relative", className)}>
      <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
      <input
        data-testid={testId}
        type="search"
        autoFocus={autoFocus}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        aria-label={label}
        className="h-8 w-full rounded-md border border-input bg-card pr-2 pl-8 text-sm placeholder:text-muted-foreground focus:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      />
    </div>
  );
}
