// The cover disc: a round window whose blind lowers as the cover closes, with a
// copper sky and a fixed star field below it, or the lit panel's colour; a ring
// around it shows how far the cover is closed. Drawn on a canvas at up to three
// times the display's pixel density.
import { lightColour } from "./texts";

/** Side of the drawing square, its margin, the disc's and the ring's radius (disc units). */
export const DISC_SIZE = 196;
export const DISC_MARGIN = 18;
const CX = 80;
const CY = 80;
const R = 76;
const RING_R = 88;
const RING_W = 2.5;

/**
 * Orion and the stars around it down to magnitude 5.5, placed by a gnomonic
 * projection (north up, east left) at one scale: x, y in disc units (centre
 * 80, 80), dot radius, opacity. The first eleven are the constellation's.
 */
export const STARS: readonly (readonly [number, number, number, number])[] = [
  [52.169, 39.857, 1.3, 0.9],
  [107.848, 126.06, 1.4, 0.95],
  [93.292, 45.847, 1.14, 0.78],
  [83.892, 82.359, 1.04, 0.72],
  [78.143, 87.295, 1.13, 0.78],
  [71.929, 91.353, 1.12, 0.77],
  [62.342, 134.197, 1.06, 0.73],
  [79.613, 25.889, 0.84, 0.59],
  [79.209, 113.153, 0.95, 0.66],
  [74.68, 94.95, 0.77, 0.54],
  [142.304, 41.742, 0.88, 0.61],
  [77.747, 66.748, 0.51, 0.37],
  [45.007, 69.361, 0.61, 0.44],
  [91.527, 93.342, 0.55, 0.4],
  [41.351, 51.688, 0.66, 0.47],
  [76.634, 40.85, 0.72, 0.51],
  [40.474, 138.719, 0.54, 0.39],
  [101.703, 137.307, 0.54, 0.39],
  [145.631, 60.727, 0.64, 0.46],
  [62.494, 87.731, 0.48, 0.35],
  [135.065, 107.504, 0.69, 0.49],
  [135.905, 61.8, 0.54, 0.39],
  [145.45, 88.426, 0.71, 0.5],
  [20.337, 110.081, 0.6, 0.43],
  [104.098, 114.385, 0.53, 0.38],
  [46.106, 93.72, 0.54, 0.39],
  [100.504, 51.65, 0.55, 0.39],
  [149.015, 96.51, 0.52, 0.38],
  [37.23, 21.679, 0.52, 0.38],
  [35.217, 94.487, 0.61, 0.43],
  [63.315, 62.42, 0.65, 0.46],
  [56.584, 120.39, 0.63, 0.45],
  [102.955, 45.418, 0.6, 0.43],
  [105.315, 145.002, 0.55, 0.39],
  [28.772, 30.965, 0.53, 0.39],
  [81.958, 51.184, 0.67, 0.48],
  [44.168, 39.022, 0.59, 0.42],
  [64.792, 112.655, 0.6, 0.43],
  [25.726, 51.276, 0.57, 0.41],
  [84.201, 119.75, 0.63, 0.45],
  [138.631, 115.946, 0.65, 0.46],
  [50.599, 143.128, 0.58, 0.41],
  [84.359, 72.483, 0.64, 0.45],
  [120.841, 45.612, 0.57, 0.41],
  [57.291, 70.313, 0.72, 0.5],
  [62.706, 14.083, 0.61, 0.44],
  [34.583, 73.998, 0.5, 0.36],
  [25.921, 105.827, 0.64, 0.46],
  [44.632, 103.459, 0.65, 0.46],
  [77.52, 102.927, 0.57, 0.41],
  [30.994, 111.406, 0.52, 0.38],
  [57.757, 96.339, 0.52, 0.38],
  [41.024, 89.58, 0.65, 0.46],
  [113.408, 45.526, 0.66, 0.47],
  [127.404, 59.001, 0.5, 0.37],
  [118.885, 139.938, 0.64, 0.46],
  [82.542, 9.862, 0.53, 0.38],
  [73.801, 34.205, 0.59, 0.42],
  [36.962, 126.287, 0.51, 0.37],
  [110.558, 78.498, 0.64, 0.45],
  [92.706, 65.549, 0.49, 0.36],
  [111.486, 135.376, 0.7, 0.49],
  [35.868, 37.803, 0.58, 0.42],
  [109.721, 16.316, 0.6, 0.43],
  [21.359, 64.716, 0.65, 0.46],
  [119.264, 129.078, 0.68, 0.48],
  [104.058, 88.404, 0.56, 0.4],
  [91.294, 83.758, 0.53, 0.38],
  [107.562, 52.357, 0.48, 0.35],
];

const deg = Math.PI / 180;

/** The ring's track (start angle and sweep, degrees clockwise from rightwards) and its progress sweep. */
export function ringArcs(fill: number, fraction: number): { start: number; sweep: number; progress: number } {
  const start = 120 - 30 * fill;
  const sweep = 300 + 60 * fill;
  return { start, sweep, progress: sweep * Math.min(1, Math.max(0, fraction)) };
}

export interface DiscFrame {
  /** Cover state text; "Unknown" fills nothing. */
  state: string;
  /** Fraction closed, 0 … 1. */
  fraction: number;
  light: boolean;
  brightness: number;
  /** 0 … 1: how far the ring's bottom gap is closed. */
  ringFill: number;
}

export interface Painter {
  draw(f: DiscFrame): void;
}

/** Paints on a 2-D canvas; returns null where the canvas cannot draw. */
export function canvasPainter(canvas: HTMLCanvasElement, pixelRatio = globalThis.devicePixelRatio || 1): Painter | null {
  const scale = Math.min(3, Math.max(1, pixelRatio));
  const px = Math.round(DISC_SIZE * scale);
  canvas.width = px;
  canvas.height = px;
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = canvas.getContext("2d");
  } catch {
    ctx = null;
  }
  if (!ctx) return null;
  const g = ctx;
  let last = "";
  return {
    draw(f: DiscFrame): void {
      // Sub-pixel changes are invisible; skip the work.
      const key = [f.state, (f.fraction * 2000) | 0, f.light, f.brightness, (f.ringFill * 500) | 0].join("|");
      if (key === last) return;
      last = key;
      paint(g, scale, f);
    },
  };
}

function paint(g: CanvasRenderingContext2D, scale: number, f: DiscFrame): void {
  g.setTransform(scale, 0, 0, scale, 0, 0);
  g.clearRect(0, 0, DISC_SIZE, DISC_SIZE);
  g.translate(DISC_MARGIN, DISC_MARGIN);

  const ring = ringArcs(f.ringFill, f.fraction);
  g.lineWidth = RING_W;
  g.lineCap = "round";
  g.strokeStyle = "#30374a";
  g.beginPath();
  g.arc(CX, CY, RING_R, ring.start * deg, (ring.start + ring.sweep) * deg);
  g.stroke();
  if (ring.progress > 0.05) {
    g.strokeStyle = "#cd885c";
    g.beginPath();
    g.arc(CX, CY, RING_R, ring.start * deg, (ring.start + ring.progress) * deg);
    g.stroke();
  }

  g.save();
  g.beginPath();
  g.arc(CX, CY, R, 0, 2 * Math.PI);
  g.clip();
  if (f.state !== "Unknown") {
    if (f.light) {
      g.fillStyle = lightColour(f.brightness);
      g.fillRect(CX - R, CY - R, 2 * R, 2 * R);
    } else {
      const edge = CY - R + f.fraction * 2 * R;
      const blind = g.createLinearGradient(0, CY - R, 0, CY + R);
      blind.addColorStop(0, "#2a3145");
      blind.addColorStop(1, "#1a2030");
      g.fillStyle = blind;
      g.fillRect(CX - R, CY - R, 2 * R, edge - (CY - R));
      if (edge < CY + R) {
        const sky = g.createLinearGradient(20, 20, 140, 140);
        sky.addColorStop(0, "#cd885c");
        sky.addColorStop(0.5, "#a94e32");
        sky.addColorStop(1, "#a33b2f");
        g.fillStyle = sky;
        g.fillRect(CX - R, edge, 2 * R, CY + R - edge);
        g.fillStyle = "#fff4e0";
        for (const [x, y, r, a] of STARS) {
          if (y + r <= edge) continue;
          g.globalAlpha = a;
          g.beginPath();
          g.arc(x, y, r, 0, 2 * Math.PI);
          g.fill();
        }
        g.globalAlpha = 1;
        if (f.fraction > 0) {
          g.strokeStyle = "rgba(241, 244, 252, 0.35)";
          g.lineWidth = 1;
          g.beginPath();
          g.moveTo(CX - R, edge);
          g.lineTo(CX + R, edge);
          g.stroke();
        }
      }
    }
  }
  g.restore();

  g.lineWidth = 1;
  g.strokeStyle = "#30374a";
  g.beginPath();
  g.arc(CX, CY, R, 0, 2 * Math.PI);
  g.stroke();
}
