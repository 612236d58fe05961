// Renders the main style sheet's paper grain to ui/assets/grain.png (one
// 240 × 240 tile) and ui/assets/grain-2x.png (the same tile for screens at
// twice the density): a fractal-noise turbulence (base frequency 0.92, two
// octaves, seamless tiles) coloured by a matrix, drawn once here instead of
// by every page at start-up. Run again only when the grain changes:
//
//   node scripts/render-grain.mjs
//
// QUORVEL_CHROMIUM names the browser binary (default /usr/bin/chromium).
import path from 'node:path';
import { chromium } from 'playwright-core';

const GRAIN_SVG =
  "<svg xmlns='http://www.w3.org/2000/svg' width='240' height='240' viewBox='0 0 240 240'>" +
  "<filter id='grain' x='0' y='0' width='100%' height='100%'>" +
  "<feTurbulence type='fractalNoise' baseFrequency='0.92' numOctaves='2' stitchTiles='stitch'/>" +
  "<feColorMatrix type='matrix' values='0.4 0 0 0 0.10 0.2 0 0 0 0.06 0.1 0 0 0 0.04 0 0 0 0.30 0'/>" +
  "</filter><rect width='240' height='240' filter='url(#grain)'/></svg>";

const assets = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../ui/assets');
const browser = await chromium.launch({
  executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
  args: ['--force-color-profile=srgb'],
});
try {
  for (const [scale, name] of [
    [1, 'grain.png'],
    [2, 'grain-2x.png'],
  ]) {
    const page = await browser.newPage({ viewport: { width: 240, height: 240 }, deviceScaleFactor: scale });
    const url = `data:image/svg+xml,${encodeURIComponent(GRAIN_SVG)}`;
    await page.setContent(
      `<style>html,body{margin:0;background:transparent}div{width:240px;height:240px;background:url("${url}") 0 0 / 240px 240px}</style><div></div>`,
    );
    await page.screenshot({ path: path.join(assets, name), omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
