// Saves full-page screenshots of a built site for a visual check of the design.
// Usage: node screenshot.mjs <website-local folder> <output folder> [page ...] [--width=N] [--viewport]
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { withBrowser } from './browser.mjs';

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const widthArg = process.argv.find((a) => a.startsWith('--width='));
const width = widthArg ? Number(widthArg.slice(8)) : 1400;
const fullPage = !process.argv.includes('--viewport');
const [siteDir, outDir, ...pages] = args;
if (!siteDir || !outDir) {
  console.error('usage: node screenshot.mjs <website-local folder> <output folder> [page ...] [--width=N] [--viewport]');
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });
await withBrowser(async (context) => {
  const page = context.pages()[0] || await context.newPage();
  for (const name of pages.length ? pages : ['index.html', 'ergebnisse.html']) {
    await page.goto(pathToFileURL(path.join(siteDir, name)).href);
    const file = path.join(outDir, `${name.replaceAll('/', '_').replace(/\.html$/, '')}-${width}.png`);
    await page.screenshot({ path: file, fullPage });
    console.log(file);
  }
}, { width, height: 900 });
