// Page script of the local website. It runs in the head: it defines the functions and wires them
// once the document has been parsed.

function toggleNav() {
  var layout = document.querySelector('.layout');
  if (!layout) return;
  var collapsed = layout.classList.toggle('collapsed');
  try {
    localStorage.setItem('sig-nav', collapsed ? '1' : '0');
  } catch (e) {
    // Storage may be disabled; the toggle still works for this page.
  }
}

function sortTable(table, index, type) {
  var body = table.tBodies[0];
  if (!body) return;
  var rows = Array.prototype.slice.call(body.rows);
  var dir = (table.dataset.sortIndex === String(index) && table.dataset.sortDir === 'asc') ? 'desc' : 'asc';
  var sign = dir === 'asc' ? 1 : -1;
  var keyed = rows.map(function (row, position) {
    var cell = row.cells[index];
    var key = '';
    if (cell) {
      var value = cell.getAttribute('data-value');
      key = (value !== null && value !== '') ? value : cell.textContent;
    }
    if (type === 'number') key = Number(key);
    return { row: row, key: key, position: position };
  });
  keyed.sort(function (a, b) {
    var x = a.key, y = b.key, c = 0;
    if (x < y) c = -1;
    else if (x > y) c = 1;
    // Equal keys (and numbers that are not a number) keep their current order.
    return c !== 0 ? c * sign : a.position - b.position;
  });
  // Reorder while the body section is out of the document: one layout instead of one per row.
  var next = body.nextSibling;
  table.removeChild(body);
  keyed.forEach(function (item) { body.appendChild(item.row); });
  table.insertBefore(body, next);
  table.dataset.sortIndex = String(index);
  table.dataset.sortDir = dir;
}

function filterRows() {
  var input = document.getElementById('filter');
  var needle = input ? input.value.toLowerCase() : '';
  var table = document.getElementById('records');
  if (!table) return;
  var rows = Array.prototype.slice.call(table.querySelectorAll('tbody tr'));
  // A row's text is its cells' texts separated by tabs, the same whether the row is shown or hidden.
  // Reading needs no layout, so the filter stays fast on long journals.
  var texts = rows.map(function (row) {
    return Array.prototype.map.call(row.cells, function (cell) { return cell.textContent; })
      .join('\t').toLowerCase();
  });
  rows.forEach(function (row, i) {
    var show = needle === '' || texts[i].indexOf(needle) !== -1;
    // Only rows that change are touched, so typing on in a long journal stays quick.
    if ((row.style.display !== 'none') !== show) row.style.display = show ? '' : 'none';
  });
}

document.addEventListener('DOMContentLoaded', function () {
  var layout = document.querySelector('.layout');
  var stored = null;
  try {
    stored = localStorage.getItem('sig-nav');
  } catch (e) {
    stored = null;
  }
  if (layout && stored === '1') layout.classList.add('collapsed');

  document.querySelectorAll('table.sortable').forEach(function (table) {
    table.querySelectorAll('th').forEach(function (heading) {
      heading.addEventListener('click', function () {
        sortTable(table, heading.cellIndex, heading.dataset.type || 'text');
      });
    });
  });

  var filter = document.getElementById('filter');
  if (filter) filter.addEventListener('input', filterRows);
});
