import { beforeEach, describe, expect, test } from "vitest";
import { CoverMotion, DEFAULT_SPEED, spanMs } from "../src/control/predictor";

let t = 0;
let m: CoverMotion;
beforeEach(() => {
  t = 1000;
  m = new CoverMotion(() => t, 250);
});

/** Cover units per second → fraction per ms. */
const perMs = (unitsPerS: number) => unitsPerS / 270 / 1000;

/** Feeds a closing move at `speed` units/s from `from`, one fresh sample every 250 ms. */
function closeRun(from: number, samples: number, speed = 90, stamp0 = 0): number {
  let pos = from;
  let stamp = stamp0;
  for (let i = 0; i < samples; i++) {
    m.update(pos, true, 1, stamp);
    t += 250;
    stamp = (stamp + 250) % 2 ** 32;
    pos = Math.min(270, pos + (speed * 250) / 1000);
  }
  return pos;
}

describe("cover motion predictor", () => {
  test("the first move predicts a full travel in seven seconds", () => {
    m.update(270, false, 0, 0);
    t += 1000;
    m.update(270, true, -1, 1000);
    expect(m.velocity).toBeCloseTo(-DEFAULT_SPEED, 12);
    t += 200;
    expect(m.value()).toBeCloseTo(1 - 200 / 7000, 9);
  });

  test("without a fresh sample the prediction stops 500 ms after the last fresh one", () => {
    m.update(270, true, -1, 0);
    const start = t;
    t = start + 500;
    const at500 = m.value();
    expect(at500).toBeCloseTo(1 - 500 / 7000, 9);
    // Cached samples (same sample time) are not fresh and do not move the deadline.
    t = start + 700;
    m.update(270, true, -1, 0);
    t = start + 3000;
    expect(m.value()).toBe(at500);
    expect(m.animating()).toBe(false);
    expect(m.speedAt()).toBe(0);
  });

  test("two fresh samples of one direction teach the speed the next move starts with", () => {
    m.update(0, false, 0, 0);
    closeRun(0, 4, 90, 100);
    expect(m.speeds[1]).toBeCloseTo(perMs(90), 12);
    expect(m.speeds[0]).toBe(0);
    m.update(200, false, 0, 5000);
    t += 1000;
    m.update(200, true, 1, 6000);
    expect(m.velocity).toBeCloseTo(perMs(90), 12);
    // The other direction has not been measured: it starts at the speed measured last.
    m.update(200, false, 0, 7000);
    t += 1000;
    m.update(200, true, -1, 8000);
    expect(m.velocity).toBeCloseTo(-perMs(90), 12);
  });

  test.each([
    ["a duplicate sample", 0],
    ["a gap over 5 s", 5001],
  ])("%s never trains the speed", (_name, gap) => {
    m.update(0, true, 1, 100);
    t += 250;
    m.update(40, true, 1, 100 + gap);
    expect(m.speeds).toEqual([0, 0]);
    expect(m.lastSpeed).toBe(DEFAULT_SPEED);
  });

  test("a reversal never trains the speed", () => {
    closeRun(0, 3); // samples at 0, 22.5 and 45
    const learned = m.speeds[1];
    // 250 ms later the cover is already on its way back.
    m.update(40, true, -1, 750);
    expect(m.speeds[0]).toBe(0);
    expect(m.speeds[1]).toBe(learned);
    // A reversal starts afresh at the speed measured last.
    expect(m.velocity).toBeCloseTo(-learned, 12);
  });

  test("sample times that wrap at 32 bits still give a positive span", () => {
    expect(spanMs(150, 2 ** 32 - 100)).toBe(250);
    m.update(0, true, 1, 2 ** 32 - 100);
    t += 250;
    m.update(22.5, true, 1, 150);
    expect(m.speeds[1]).toBeCloseTo(perMs(90), 12);
  });

  test("a fresh sample bends the prediction without a jump", () => {
    closeRun(0, 6, 90);
    // Now a sample that says the cover is behind the prediction.
    const before = m.value();
    m.update(m.value() * 270 - 10, true, 1, 99999);
    expect(m.value()).toBeCloseTo(before, 12);
  });

  test("a prediction ahead of the cover slows down but never reverses", () => {
    // Learn a fast speed, then report a much slower cover.
    closeRun(0, 4, 180);
    let pos = 90;
    let stamp = 20000;
    let last = m.value();
    for (let i = 0; i < 8; i++) {
      m.update(pos, true, 1, stamp);
      const measured = perMs(20);
      if (i >= 2) expect(m.speedAt()).toBeGreaterThanOrEqual(0);
      for (let k = 0; k < 5; k++) {
        t += 50;
        const v = m.value();
        expect(v).toBeGreaterThanOrEqual(last - 1e-12);
        last = v;
      }
      if (i >= 2) expect(m.velocity).toBeGreaterThanOrEqual(measured / 4 - 1e-12);
      pos += 5;
      stamp += 250;
    }
  });

  test("Stop freezes the disc; stale samples are ignored; a fresh one eases in over 250 ms", () => {
    closeRun(0, 6);
    const frozen = m.value();
    const lastStamp = m.sample!.time;
    m.stop();
    expect(m.stopRequested).toBe(true);
    t += 100;
    m.update(200, true, 1, lastStamp); // cached: still "moving"
    t += 400;
    expect(m.value()).toBe(frozen);
    expect(m.animating()).toBe(false);

    const measured = 150;
    m.update(measured, true, 1, lastStamp + 500); // fresh, motor not yet stopped
    expect(m.value()).toBe(frozen);
    expect(m.correcting()).toBe(true);
    t += 125;
    expect(m.value()).toBeCloseTo((frozen + measured / 270) / 2, 12);
    t += 125;
    expect(m.value()).toBeCloseTo(measured / 270, 12);
    expect(m.stopRequested).toBe(true);
    // Not moving before: a later moving sample of the same stop must not predict past it.
    expect(m.moving).toBe(false);

    m.update(measured, false, 0, lastStamp + 750);
    expect(m.stopRequested).toBe(false);
    expect(m.value()).toBeCloseTo(measured / 270, 12);
  });

  test("repeated stationary samples do not restart the easing", () => {
    m.update(135, false, 0, 0);
    m.stop(0.2);
    t += 10;
    m.update(135, false, 0, 250);
    const start = m.settle!.start;
    t += 100;
    m.update(135, false, 0, 500);
    m.update(135, false, 0, 750);
    expect(m.settle!.start).toBe(start);
    t += 200;
    expect(m.value()).toBeCloseTo(0.5, 12);
  });

  test("resume continues from the displayed fraction; clear forgets what was learned", () => {
    closeRun(0, 4);
    m.stop();
    const frozen = m.value();
    m.resume();
    expect(m.stopRequested).toBe(false);
    expect(m.value()).toBe(frozen);
    m.clear();
    expect(m.valid).toBe(false);
    expect(m.speeds).toEqual([0, 0]);
    expect(m.lastSpeed).toBe(DEFAULT_SPEED);
  });
});
