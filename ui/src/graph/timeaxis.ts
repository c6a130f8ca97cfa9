// The graph's time axis: 24-hour times and dates that read one way only,
// in the browser's time zone, which the axis names.

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const MINUTE = 60;
const DAY = 86400;

const pad2 = (n: number) => String(n).padStart(2, "0");

interface Fields {
  y: number;
  mo: number;
  d: number;
  h: number;
  mi: number;
  s: number;
}

function local(t: number): Fields {
  const x = new Date(t * 1000);
  return { y: x.getFullYear(), mo: x.getMonth(), d: x.getDate(), h: x.getHours(), mi: x.getMinutes(), s: x.getSeconds() };
}

const isoDate = (f: Fields) => `${f.y}-${pad2(f.mo + 1)}-${pad2(f.d)}`;
const dayMonth = (f: Fields) => `${MONTHS[f.mo]} ${f.d}`;

// timeTicks labels ticks (Unix seconds) spaced `incr` seconds apart:
// "18:00" (with seconds below a minute) within a day, "Dec 23" for days,
// "Dec" for months and "2026" for years. With twoLines a second line adds
// what the first leaves out, under the first tick and wherever it changes:
// the date ("2026-12-23") under times, the year under days and months. On
// one line a tick at midnight reads its date, and a month tick in January
// its year.
export function timeTicks(ticks: readonly number[], incr: number, twoLines: boolean): string[] {
  let prev: Fields | undefined;
  return ticks.map((t) => {
    const f = local(t);
    const first = prev === undefined;
    const newDay = first || f.d !== prev!.d || f.mo !== prev!.mo || f.y !== prev!.y;
    const newYear = first || f.y !== prev!.y;
    prev = f;
    let main: string;
    let second: string | undefined;
    if (incr < DAY) {
      main = `${pad2(f.h)}:${pad2(f.mi)}${incr < MINUTE ? `:${pad2(f.s)}` : ""}`;
      if (twoLines) second = newDay ? isoDate(f) : undefined;
      else if (f.h === 0 && f.mi === 0 && f.s === 0) main = dayMonth(f);
    } else if (incr < 28 * DAY) {
      main = dayMonth(f);
      if (twoLines && newYear) second = String(f.y);
    } else if (incr < 365 * DAY) {
      main = MONTHS[f.mo];
      if (twoLines) second = newYear ? String(f.y) : undefined;
      else if (f.mo === 0) main = String(f.y);
    } else {
      main = String(f.y);
    }
    return second === undefined ? main : `${main}\n${second}`;
  });
}

// utcOffset gives the browser's offset from UTC at time t: "UTC+01:00".
export function utcOffset(t: number): string {
  const minutes = -new Date(t * 1000).getTimezoneOffset();
  const a = Math.abs(minutes);
  return `UTC${minutes < 0 ? "-" : "+"}${pad2(Math.floor(a / 60))}:${pad2(a % 60)}`;
}

function zoneName(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    return null;
  }
}

const UTC_NAMES = new Set(["UTC", "Etc/UTC", "Etc/GMT", "GMT", "Etc/Universal", "Etc/Zulu"]);

// zoneLabel names the zone that times from `from` to `to` are drawn in: its
// IANA name where the browser gives one, with its offset, or its offsets in
// turn where the window crosses changes of offset ("Europe/Berlin
// (UTC+02:00 → UTC+01:00)"); "UTC" alone for UTC. `name` stands in for the
// browser's name of its zone (null: it has none).
export function zoneLabel(from: number, to: number, name: string | null = zoneName()): string {
  // An offset holds for months, so a look once a day and at the end finds
  // every change within the window.
  const seen: string[] = [];
  const look = (t: number) => {
    const o = utcOffset(t);
    if (seen[seen.length - 1] !== o) seen.push(o);
  };
  for (let t = from; t < to; t += DAY) look(t);
  look(to);
  const offsets = seen.join(" → ");
  if (offsets === "UTC+00:00" && (name === null || UTC_NAMES.has(name))) return "UTC";
  return name === null ? offsets : `${name} (${offsets})`;
}
