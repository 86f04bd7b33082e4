// Starts headless Chromium with a fresh profile through playwright-core and opens site pages from disk.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KELMORA_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const FIXTURE = process.env.KELMORA_SITE_FIXTURE;

// file:// URL of a page of the "full" or "empty" fixture site, e.g. site('full', 'en/results.html').
export function site(which, page) {
  if (!FIXTURE) throw new Error('KELMORA_SITE_FIXTURE must name the folder built by site_browser_fixture');
  return pathToFileURL(path.join(FIXTURE, which, 'ws', 'website-local', page)).href;
}

// Runs fn(context) in a browser with its own new profile folder (--user-data-dir), removed afterwards.
export async function withBrowser(fn, viewport = { width: 1400, height: 900 }) {
  const profile = mkdtempSync(path.join(tmpdir(), 'kelmora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: ARGS, viewport,
  });
  try {
    return await fn(context);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// Opens a page and records script errors and dialogs, which no generated page may cause.
export async function open(context, url) {
  const page = context.pages()[0] || await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`script error: ${error.message}`));
  page.on('dialog', async (dialog) => { page.problems.push(`dialog: ${dialog.message()}`); await dialog.dismiss(); });
  await page.goto(url);
  return page;
}
