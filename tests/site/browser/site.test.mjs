// Behaviour of the generated local website in headless Chromium: sorting, live filter, the sidebar
// state across pages, the layout on common screen sizes, the logo, the narrow layout and the escaping
// of journal values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { open, site, withBrowser } from './browser.mjs';

const PAGES = ['index.html', 'ergebnisse.html', 'azure-kosten.html', 'hilfe.html', 'cli-parameter.html',
  'versionen.html', 'impressum.html', 'datenschutz.html', 'en/index.html', 'en/results.html',
  'en/azure-costs.html', 'en/help.html', 'en/cli.html', 'en/versions.html', 'en/imprint.html', 'en/privacy.html'];
const SCREENS = [{ width: 1366, height: 768 }, { width: 1920, height: 1080 }];
// Order of the full fixture's rows after one click on the date heading (ascending stored time stamp).
const BY_DATE = ['empty-date.bin', '<img src=x onerror="window.__xss=1">', 'readme.txt', 'archive.zip',
  'tool.exe', 'Setup.ZIP'];

// Folder for the screenshots kept from a test run (looked at, never compared).
function screenshotFolder() {
  const folder = process.env.KELMORA_SITE_SCREENSHOTS;
  if (!folder) throw new Error('KELMORA_SITE_SCREENSHOTS must name the folder for the screenshots');
  mkdirSync(folder, { recursive: true });
  return folder;
}

// Artifact names (column 3) of the visible body rows, top to bottom.
async function artifacts(page) {
  return page.$$eval('#records tbody tr', (rows) =>
    rows.filter((r) => r.style.display !== 'none').map((r) => r.cells[2].textContent));
}

async function clickHeading(page, label) {
  await page.click(`#records thead th:text-is("${label}")`);
}

test('sort cycle on the results table', async () => {
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'ergebnisse.html'));
    const initial = ['Setup.ZIP', 'tool.exe', 'archive.zip', '<img src=x onerror="window.__xss=1">', 'readme.txt',
      'empty-date.bin'];
    assert.deepEqual(await artifacts(page), initial);

    // First click: ascending by the stored time stamp. "2026-08-02 10:00..." (stored with a blank) sorts
    // before "2026-08-02T09:00..." although its shown text "2026-08-02 10:00:00" sorts after.
    await clickHeading(page, 'Datum und Uhrzeit');
    const ascending = BY_DATE;
    assert.deepEqual(await artifacts(page), ascending);
    assert.equal(await page.$eval('#records', (t) => t.dataset.sortIndex), '0');
    assert.equal(await page.$eval('#records', (t) => t.dataset.sortDir), 'asc');

    // Second click on the same heading: descending.
    await clickHeading(page, 'Datum und Uhrzeit');
    assert.deepEqual(await artifacts(page), [...ascending].reverse());
    assert.equal(await page.$eval('#records', (t) => t.dataset.sortDir), 'desc');

    // Third click: ascending again.
    await clickHeading(page, 'Datum und Uhrzeit');
    assert.deepEqual(await artifacts(page), ascending);

    // Another column starts ascending, compares UTF-16 code units (case-sensitive, "<" < "Z" < "a" < "Ä")
    // and keeps the current order of equal keys (the date order from above).
    await clickHeading(page, 'Programm');
    assert.deepEqual(await artifacts(page), ['readme.txt', 'empty-date.bin', 'Setup.ZIP',
      '<img src=x onerror="window.__xss=1">', 'tool.exe', 'archive.zip']);
    assert.equal(await page.$eval('#records', (t) => t.dataset.sortIndex), '1');
    assert.equal(await page.$eval('#records', (t) => t.dataset.sortDir), 'asc');
    assert.deepEqual(page.problems, []);
  });
});

test('a cell with an empty data-value sorts by its shown text', async () => {
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'ergebnisse.html'));
    // The entry without a date has data-value=""; give it a shown text that sorts last.
    await page.$$eval('#records tbody tr', (rows) => {
      const cell = rows.find((r) => r.cells[2].textContent === 'empty-date.bin').cells[0];
      if (cell.getAttribute('data-value') !== '') throw new Error('fixture changed: expected an empty data-value');
      cell.textContent = '9999 zuletzt';
    });
    await clickHeading(page, 'Datum und Uhrzeit');
    const order = await artifacts(page);
    assert.equal(order[order.length - 1], 'empty-date.bin');
    assert.equal(order[0], '<img src=x onerror="window.__xss=1">');
  });
});

test('a sortable table without data-value sorts by the cell text', async () => {
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'cli-parameter.html'));
    const firstColumn = () => page.$$eval('table.sortable tbody tr', (rows) => rows.map((r) => r.cells[0].textContent));
    assert.equal((await firstColumn())[0], '--help, -h');
    await page.click('table.sortable th:text-is("Parameter")');
    assert.deepEqual(await firstColumn(), ['--build-site', '--help, -h', '--install-wrapper', '--journal-root PFAD',
      '--open-site', '--source-root PFAD', '--sync', '--version']);
    await page.click('table.sortable th:text-is("Parameter")');
    assert.equal((await firstColumn())[0], '--version');
    assert.deepEqual(page.problems, []);
  });
});

test('live filter ignores case and a cleared filter shows every row', async () => {
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'ergebnisse.html'));
    await page.fill('#filter', 'zip');
    assert.deepEqual(await artifacts(page), ['Setup.ZIP', 'archive.zip']);
    await page.fill('#filter', 'ZIP');
    assert.deepEqual(await artifacts(page), ['Setup.ZIP', 'archive.zip']);
    await page.fill('#filter', 'ÄPFEL');
    assert.deepEqual(await artifacts(page), ['archive.zip']);
    // Hidden rows move with a sort and stay hidden.
    await clickHeading(page, 'Datei');
    assert.deepEqual(await artifacts(page), ['archive.zip']);
    await page.fill('#filter', '');
    assert.equal((await artifacts(page)).length, 6);
    assert.deepEqual(page.problems, []);
  });
  await withBrowser(async (context) => {
    const page = await open(context, site('empty', 'en/results.html'));
    const emptyRowShown = () => page.$eval('#records tbody tr.empty-row', (r) => r.style.display !== 'none');
    assert.equal(await page.$eval('#records tbody tr.empty-row td', (td) => td.textContent),
      'No wrapper is in use, so no signature data is available yet.');
    await page.fill('#filter', 'zip');
    assert.equal(await emptyRowShown(), false);
    await page.fill('#filter', '');
    assert.equal(await emptyRowShown(), true);
  });
});

test('sidebar state persists across pages through local storage', async () => {
  await withBrowser(async (context) => {
    const isCollapsed = (page) => page.$eval('.layout', (l) => l.classList.contains('collapsed'));
    const page = await open(context, site('full', 'index.html'));
    assert.equal(await isCollapsed(page), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('sig-nav')), null);

    await page.click('.sidebar button');
    assert.equal(await isCollapsed(page), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('sig-nav')), '1');
    const sidebarWidth = () => page.$eval('.sidebar', (s) => s.getBoundingClientRect().width);
    assert.equal(await sidebarWidth(), 54);

    for (const other of ['ergebnisse.html', 'en/results.html', 'en/index.html']) {
      await page.goto(site('full', other));
      assert.equal(await isCollapsed(page), true, other);
    }
    await page.click('.sidebar button');
    assert.equal(await page.evaluate(() => localStorage.getItem('sig-nav')), '0');
    await page.goto(site('full', 'hilfe.html'));
    assert.equal(await isCollapsed(page), false);
    assert.equal(await sidebarWidth(), 230);

    // Only exactly "1" collapses.
    await page.evaluate(() => localStorage.setItem('sig-nav', 'true'));
    await page.reload();
    assert.equal(await isCollapsed(page), false);
    assert.deepEqual(page.problems, []);
  });
});

test('every page fits common screens, wraps its text and shows the logo', async () => {
  const shots = screenshotFolder();
  for (const screen of SCREENS) {
    await withBrowser(async (context) => {
      for (const name of PAGES) {
        const page = await open(context, site('full', name));
        const where = `${name} at ${screen.width}x${screen.height}`;
        const layout = await page.evaluate(() => {
          const logo = document.querySelector('header img');
          // An element whose content runs past its own box (scrollWidth > clientWidth even with
          // visible overflow): main or a panel that text or a table spills out of.
          const spilling = [...document.querySelectorAll('main, .panel')]
            .filter((box) => box.scrollWidth > box.clientWidth)
            .map((box) => `${box.tagName.toLowerCase()}.${box.className}: ${box.scrollWidth} > ${box.clientWidth}`);
          return {
            scrollWidth: document.documentElement.scrollWidth,
            logo: logo.complete ? logo.naturalWidth : 0,
            icon: document.querySelector('link[rel=icon]').href,
            spilling,
          };
        });
        assert.ok(layout.scrollWidth <= screen.width, `${where}: scrollWidth ${layout.scrollWidth}`);
        assert.ok(layout.logo > 0, `${where}: the header logo did not load`);
        assert.ok(statSync(fileURLToPath(layout.icon)).size > 0, `${where}: no icon at ${layout.icon}`);
        assert.deepEqual(layout.spilling, [], where);
        assert.deepEqual(page.problems, [], where);
        if (['index.html', 'ergebnisse.html'].includes(name)) {
          await page.screenshot({
            path: path.join(shots, `${name.replace(/\.html$/, '')}-${screen.width}x${screen.height}.png`),
            fullPage: true,
          });
        }
      }
      // The results tables still sort and filter at this size.
      for (const [name, date, filter] of [['ergebnisse.html', 'Datum und Uhrzeit', 'zip'],
        ['en/results.html', 'Date and time', 'ZIP']]) {
        const page = await open(context, site('full', name));
        await clickHeading(page, date);
        assert.deepEqual(await artifacts(page), BY_DATE, name);
        await page.fill('#filter', filter);
        assert.deepEqual(await artifacts(page), ['archive.zip', 'Setup.ZIP'], name);
        assert.deepEqual(page.problems, [], name);
      }
    }, screen);
  }
});

test('a results table wider than its column scrolls inside its panel with the heading in view', async () => {
  const screen = { width: 1366, height: 768 };
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'ergebnisse.html'));
    // A long journal: enough copies of the rows that the table is taller than the window.
    await page.$eval('#records tbody', (body) => {
      const rows = [...body.rows];
      for (let i = 0; i < 30; ++i) rows.forEach((row) => body.appendChild(row.cloneNode(true)));
    });
    const box = (selector) => page.$eval(selector, (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
    const panel = await box('main .panel');
    const tableWidth = await page.$eval('#records', (t) => t.scrollWidth);
    assert.ok(tableWidth > panel.right - panel.left, `fixture: the table (${tableWidth}) must be wider than its panel`);

    // Brought into view as far as it goes (the page and any box around the table scroll), the far
    // right cell of the last row shows inside the panel and is not covered.
    await page.$eval('#records tbody tr:last-child td:last-child',
      (cell) => cell.scrollIntoView({ block: 'end', inline: 'end' }));
    const cell = await box('#records tbody tr:last-child td:last-child');
    assert.ok(cell.right <= panel.right && cell.bottom <= screen.height, `last cell at ${JSON.stringify(cell)}`);
    const hit = (b) => page.evaluate(({ x, y }) => {
      const e = document.elementFromPoint(x, y);
      return e && e.closest('td, th') ? e.closest('td, th').textContent : null;
    }, { x: b.left + 4, y: b.top + 4 });
    assert.match(await hit(cell), /^C:\\build\\/);

    // The heading row is still on screen, above the rows, inside the panel, and still sorts.
    const heading = await box('#records thead th:last-child');
    assert.ok(heading.top >= 0 && heading.bottom <= screen.height, `heading off screen: ${JSON.stringify(heading)}`);
    assert.ok(heading.right <= panel.right, `heading past the panel: ${heading.right} > ${panel.right}`);
    assert.equal(await hit(heading), 'Pfad');
    await page.click('#records thead th:text-is("Pfad")');
    assert.equal(await page.$eval('#records', (t) => t.dataset.sortIndex), '7');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    assert.deepEqual(page.problems, []);
  }, screen);
});

test('narrow viewport shows the first letters only, even when expanded', async () => {
  for (const width of [900, 880, 700]) {
    await withBrowser(async (context) => {
      const page = await open(context, site('full', 'ergebnisse.html'));
      await page.evaluate(() => localStorage.setItem('sig-nav', '0'));
      await page.reload();
      assert.equal(await page.$eval('.layout', (l) => l.classList.contains('collapsed')), false);
      assert.equal(await page.$eval('.sidebar', (s) => s.getBoundingClientRect().width), 54);
      const link = await page.$eval('.sidebar a', (a) => {
        const style = getComputedStyle(a);
        const first = getComputedStyle(a, '::first-letter');
        return { size: style.fontSize, first: first.fontSize, padding: style.paddingLeft };
      });
      assert.deepEqual(link, { size: '0px', first: '15px', padding: '8px' });
      assert.equal(await page.$eval('body', (b) => getComputedStyle(b).minWidth), '680px');
      assert.equal(await page.$eval('main', (m) => getComputedStyle(m).minWidth), '610px');
      if (width >= 880) {
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `scrollWidth ${scrollWidth} at ${width}`);
      }
    }, { width, height: 800 });
  }
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'ergebnisse.html'));
    assert.equal(await page.$eval('.sidebar', (s) => s.getBoundingClientRect().width), 230);
    assert.equal(await page.$eval('.sidebar a', (a) => getComputedStyle(a).fontSize), '16px');
    assert.equal(await page.$eval('body', (b) => getComputedStyle(b).minWidth), '780px');
  }, { width: 901, height: 800 });
});

test('journal values show as text and run nothing', async () => {
  await withBrowser(async (context) => {
    for (const url of [site('full', 'ergebnisse.html'), site('full', 'en/results.html')]) {
      const page = await open(context, url);
      const cells = await page.$$eval('#records tbody td', (tds) => tds.map((td) => td.textContent));
      assert.ok(cells.includes('<img src=x onerror="window.__xss=1">'));
      assert.ok(cells.includes('</script><script>window.__xss=2</script>'));
      assert.ok(cells.includes('C:\\build\\" onmouseover="window.__xss=3" x="'));
      assert.equal(await page.$$eval('main img, main script', (nodes) => nodes.length), 0);
      // Hovering over the path cell would run an injected attribute handler.
      await page.hover('#records td.path >> nth=2');
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      // The page script still works after the record values.
      await clickHeading(page, url.endsWith('ergebnisse.html') ? 'Datei' : 'File');
      assert.equal(await page.$eval('#records', (t) => t.dataset.sortDir), 'asc');
      assert.deepEqual(page.problems, []);
    }
  });
});

test('English results page links to the data copies in its own folder', async () => {
  await withBrowser(async (context) => {
    const page = await open(context, site('full', 'en/results.html'));
    const hrefs = await page.$$eval('.buttons a', (links) => links.map((a) => [a.textContent, a.href]));
    assert.deepEqual(hrefs.map(([text]) => text), ['CSV-Daten', 'JSON-Daten']);
    for (const [, href] of hrefs) {
      assert.match(href, /\/website-local\/en\/(kelmora\.csv|records\.json)$/);
      assert.ok(existsSync(fileURLToPath(href)), href);
    }
  });
});
