// Cover motion predictor. Status samples arrive every 250 ms (USB) or 400 ms
// (Wi-Fi) while the cover moves: too seldom for a smooth disc. Between samples the
// position is predicted from a learned travel speed, and each fresh sample bends
// the prediction back towards the measurement without a jump and without ever
// running backwards. Pure: time comes from the injected clock.

/** Milliseconds on any monotonic scale. */
export type Now = () => number;

const WRAP = 2 ** 32;
/** Gaps longer than this say nothing about the speed. */
const MAX_SPAN_MS = 5000;
/** A full travel in seven seconds until a speed is measured. */
export const DEFAULT_SPEED = 1 / 7000;

interface Ramp {
  /** Velocity at the start of the ramp. */
  f: number;
  /** Duration in ms. */
  d: number;
}
interface Sample {
  frac: number;
  /** The status's own sample time (`sampleMs`). */
  time: number;
}
interface Settle {
  from: number;
  to: number;
  start: number;
}

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);
const sign = (v: number) => (v > 0 ? 1 : v < 0 ? -1 : 0);
/** Time between two sample stamps, taking a 32-bit wrap into account. */
export function spanMs(later: number, earlier: number): number {
  return (((later - earlier) % WRAP) + WRAP) % WRAP;
}
const smooth = (t: number) => t * t * (3 - 2 * t);

export class CoverMotion {
  valid = false;
  moving = false;
  direction = 0;
  anchor = 0;
  at = 0;
  velocity = 0;
  freshAt = 0;
  ramp: Ramp | null = null;
  sample: Sample | null = null;
  warmupUntil = 0;
  warmupSample: Sample | null = null;
  settle: Settle | null = null;
  stopRequested = false;
  /** Learned speed for opening (0) and closing (1), fraction per ms; 0 = not learned. */
  speeds: [number, number] = [0, 0];
  lastSpeed = DEFAULT_SPEED;

  constructor(
    readonly now: Now,
    readonly period = 250,
  ) {}

  /** Back to the first-ever state; learned speeds are forgotten too. */
  clear(): void {
    this.valid = false;
    this.moving = false;
    this.direction = 0;
    this.anchor = 0;
    this.at = 0;
    this.velocity = 0;
    this.freshAt = 0;
    this.ramp = null;
    this.sample = null;
    this.warmupUntil = 0;
    this.warmupSample = null;
    this.settle = null;
    this.stopRequested = false;
    this.speeds = [0, 0];
    this.lastSpeed = DEFAULT_SPEED;
  }

  /** Predicted fraction closed (0 open … 1 closed). */
  value(now = this.now()): number {
    const P = this.period;
    const st = this.settle;
    if (st) {
      const t = Math.min(1, Math.max(0, (now - st.start) / P));
      return st.from + (st.to - st.from) * smooth(t);
    }
    const t = Math.max(0, Math.min(now, this.freshAt + 2 * P) - this.at);
    let dist: number;
    const r = this.ramp;
    if (r) {
      const u = Math.min(t, r.d);
      dist = r.f * u + ((this.velocity - r.f) * u * u) / (2 * r.d) + this.velocity * (t - u);
    } else {
      dist = this.velocity * t;
    }
    return clamp01(this.anchor + dist);
  }

  /** Predicted speed, fraction per ms, signed. */
  speedAt(now = this.now()): number {
    const P = this.period;
    const st = this.settle;
    if (st) {
      const t = Math.min(1, Math.max(0, (now - st.start) / P));
      return ((st.to - st.from) * 6 * t * (1 - t)) / P;
    }
    if (now >= this.freshAt + 2 * P) return 0;
    const r = this.ramp;
    if (r) {
      const t = Math.max(0, now - this.at);
      return r.f + (this.velocity - r.f) * Math.min(1, t / r.d);
    }
    return this.velocity;
  }

  /** The disc must be redrawn on display frames. */
  animating(now = this.now()): boolean {
    if (this.correcting(now)) return true;
    return this.moving && this.velocity !== 0 && now < this.freshAt + 2 * this.period;
  }

  /** Easing towards a measured position right now. */
  correcting(now = this.now()): boolean {
    return !!this.settle && now - this.settle.start < this.period;
  }

  /** The prediction runs on from `anchor` at `now`. */
  private runFrom(anchor: number, now: number, velocity = 0, ramp: Ramp | null = null): void {
    this.anchor = anchor;
    this.at = now;
    this.velocity = velocity;
    this.ramp = ramp;
  }

  private endWarmup(): void {
    this.warmupUntil = 0;
    this.warmupSample = null;
  }

  private easeToward(a: number, now: number): void {
    if (this.settle && this.settle.to === a) return;
    const cur = this.value(now);
    this.runFrom(a, now);
    this.settle = cur === a ? null : { from: cur, to: a, start: now };
  }

  private pause(now: number, frac: number): void {
    this.runFrom(frac, now);
    this.moving = false;
    this.settle = null;
    this.endWarmup();
  }

  /** The user pressed Stop: freeze at the displayed fraction until a fresh sample. */
  stop(displayed?: number): void {
    const now = this.now();
    this.pause(now, displayed ?? this.value(now));
    this.stopRequested = true;
  }

  /** The user asked for a move: continue from where the disc stands. */
  resume(): void {
    const now = this.now();
    this.pause(now, this.value(now));
    this.stopRequested = false;
  }

  private startSpeed(dir: number): number {
    return this.speeds[dir > 0 ? 1 : 0] || this.lastSpeed;
  }

  /** Takes one status sample and returns the fraction to show now. */
  update(position: number, moving: boolean, direction: number, sampleMs: number): number {
    const now = this.now();
    const P = this.period;
    const a = clamp01(position / 270);
    const current = this.valid ? this.value(now) : a;
    const prev = this.sample;
    const fresh = !prev || sampleMs !== prev.time;

    if (this.stopRequested) {
      // Samples cached from before the click say nothing; a fresh one corrects the
      // disc without predicting past it.
      if (fresh) {
        this.easeToward(a, now);
        this.sample = { frac: a, time: sampleMs };
        if (!moving) this.stopRequested = false;
      }
      this.valid = true;
      this.moving = false;
      this.direction = 0;
      return this.value(now);
    }

    let dir = sign(direction);
    if (dir === 0 && prev) dir = sign(a - prev.frac);
    if (dir === 0) dir = this.direction;

    const starting = !this.valid || !this.moving || (dir !== 0 && this.direction !== 0 && dir !== this.direction);

    if (fresh && moving && !starting && prev && a > 0 && a < 1) {
      const elapsed = spanMs(sampleMs, prev.time);
      const dist = dir * (a - prev.frac);
      if (elapsed > 0 && elapsed <= MAX_SPAN_MS && dist > 0) {
        this.lastSpeed = dist / elapsed;
        this.speeds[dir > 0 ? 1 : 0] = this.lastSpeed;
      }
    }

    if (!moving) {
      if (this.settle) this.easeToward(a, now);
      else this.runFrom(a, now);
      this.endWarmup();
    } else if (starting) {
      this.runFrom(a, now, dir * this.startSpeed(dir));
      this.settle = null;
      this.warmupUntil = now + 2 * P;
      this.warmupSample = { frac: a, time: sampleMs };
    } else if (fresh && now >= this.warmupUntil) {
      const base = this.warmupSample ?? prev!;
      const elapsed = spanMs(sampleMs, base.time);
      const measured = elapsed > 0 && elapsed <= MAX_SPAN_MS ? (a - base.frac) / elapsed : dir * this.startSpeed(dir);
      const f = this.speedAt(now);
      const d = Math.min(200, P / 2);
      // Repays the prediction's error by the next sample.
      const target = (measured * P + a - current - (f * d) / 2) / (P - d / 2);
      const min = Math.max(0, dir * measured) / 4;
      this.runFrom(current, now, dir * Math.max(min, dir * target), { f, d });
      this.settle = null;
      this.endWarmup();
    } else if (fresh) {
      this.anchor = current;
      this.at = now;
    }

    if (fresh || starting) this.freshAt = now;
    if (fresh || starting || !moving) this.sample = { frac: a, time: sampleMs };
    this.valid = true;
    this.moving = moving;
    this.direction = moving ? dir : 0;
    return this.value(now);
  }
}
