import type { TimeoutCallback, TimeoutProvider } from "@tanstack/react-query";

interface Timer {
  at: number;
  every?: number;
  fn: TimeoutCallback;
}

// FakeClock is the request cache's timers in DOM tests (retry delays,
// timed refreshes, cache expiry): none fires until a test advances it.
export class FakeClock implements TimeoutProvider<number> {
  private now = 0;
  private next = 1;
  private timers = new Map<number, Timer>();

  readonly setTimeout = (fn: TimeoutCallback, delay: number): number => this.add({ at: this.now + Math.max(0, delay), fn });
  readonly setInterval = (fn: TimeoutCallback, delay: number): number => this.add({ at: this.now + Math.max(1, delay), every: Math.max(1, delay), fn });
  readonly clearTimeout = (id: number | undefined): void => {
    if (id !== undefined) this.timers.delete(id);
  };
  readonly clearInterval = this.clearTimeout;

  // advance moves time on by ms, running each timer due on the way in time order.
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let due: [number, Timer] | undefined;
      for (const e of this.timers) if (e[1].at <= end && (!due || e[1].at < due[1].at)) due = e;
      if (!due) break;
      const [id, t] = due;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.timers.delete(id);
      t.fn();
    }
    this.now = end;
  }

  reset(): void {
    this.now = 0;
    this.timers.clear();
  }

  private add(t: Timer): number {
    const id = this.next++;
    this.timers.set(id, t);
    return id;
  }
}

// The one clock of every DOM test, installed once by the setup: the cache
// warns when its timers change hands after use.
export const clock = new FakeClock();
