/*
 * Builds and drives the statistics window: counted records go in, and each tab's canvas receives a
 * drawing laid out for its current size. The constructor and the update methods replace the stored
 * counts and capture status, and the draw methods read only that state, so a resize can redraw one
 * canvas without counting again. Closing the window destroys its widgets while this object lives
 * on; the QPointer members then become null, and the methods test them before use. Saving and
 * copying work on the canvas of the selected tab and report failures through the dialogs of the
 * context.
 */
#include "app/charts/statistics_window.hpp"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <exception>

#include "app/capture/widget_capture.hpp"
#include "app/charts/chart_palette.hpp"
#include "app/charts/quota_line.hpp"
#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/tooltip.hpp"
#include "azure/cost_estimate.hpp"
#include "kelmora/build_settings.hpp"
#include "platform/platform.hpp"

namespace kelmora::charts {
namespace {

const QString APP_TITLE = QStringLiteral("Kelmora");

using ui::qs;

QPushButton* tool_button(QWidget* parent, const char* name, const char* text, const char* tip) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  new ui::Tooltip(button, QString::fromUtf8(tip));
  return button;
}

// A tab page holding a canvas with a vertical scroll bar on its right.
QWidget* scrolled_page(ChartCanvas* canvas) {
  auto* frame = new QWidget;
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QScrollBar(Qt::Vertical, frame);
  layout->addWidget(canvas, 1);
  layout->addWidget(bar);
  // Links the bar to the canvas, which has to move its view itself, as no scroll area is used
  // here.
  canvas->link_vertical_scroll_bar(bar);
  return frame;
}

}  // namespace

StatisticsWindow::StatisticsWindow(QWidget* main_window, const RecordList& records,
                                   wrapper::CaptureStatus capture_status, StatisticsContext context,
                                   const std::map<std::string, std::size_t>& failures_per_month,
                                   const std::optional<azure::QuotaMeter>& quota)
    : counts_(count_for_charts(records, failures_per_month)),
      capture_status_(std::move(capture_status)),
      context_(context) {
  // build() must run first: it creates the quota label, without which show_quota() returns at once
  // and the meter would be lost.
  build(main_window);
  show_quota(quota);
}

StatisticsWindow::~StatisticsWindow() {
  // The pointer is null if the user has closed the window or the main window has already deleted
  // it as its child, so nothing is deleted twice.
  if (window_) delete window_.data();
}

void StatisticsWindow::build(QWidget* main_window) {
  // A top-level window of its own that ends with the main window. Qt makes a parented window transient
  // for its parent (always in front of it); the statistics window is an ordinary peer instead.
  auto* window = new QWidget(main_window, Qt::Window);
  window_ = window;
  // Makes closing destroy the window instead of hiding it. exists() relies on this, as it only
  // asks whether the pointer has become null.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QString::fromUtf8(STATISTICS_WINDOW_TITLE));
  window->resize(1120, 760);
  window->setMinimumSize(820, 560);
  window->setObjectName(QStringLiteral("statisticsWindow"));
  // The selector names this one object, so the background does not spread to the child widgets as
  // a bare rule would.
  window->setStyleSheet(
      QStringLiteral("#statisticsWindow { background: %1; }").arg(qs(palette::WINDOW_BACKGROUND)));
  window->setAttribute(Qt::WA_StyledBackground);

  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(12, 12, 12, 12);
  outer->setSpacing(12);

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(0, 0, 0, 0);
  toolbar->setSpacing(0);
  auto* save = tool_button(window, "button_save_chart", "Grafik speichern",
                           "Speichert die sichtbare Grafik als JPG, PNG, BMP oder SVG.");
  auto* copy = tool_button(window, "button_copy_chart", "Grafik kopieren",
                           "Kopiert die sichtbare Grafik in die Windows-Zwischenablage.");
  auto* prices = tool_button(window, "button_pricing_page", "Azure-Preise",
                             "Öffnet die offizielle Azure-Monitor-Preisseite im Browser.");
  toolbar->addWidget(save);
  toolbar->addSpacing(6);
  toolbar->addWidget(copy);
  toolbar->addSpacing(6);
  toolbar->addWidget(prices);
  toolbar->addStretch(1);
  outer->addLayout(toolbar);

  auto* quota_line = new QLabel(window);
  quota_line_ = quota_line;
  quota_line->setObjectName(QStringLiteral("quota_line"));
  ui::set_style(quota_line, ui::Style::Sub);
  quota_line->setWordWrap(true);
  // Plain text keeps Qt from guessing at markup and preserves the line break before the last line
  // of the quota text.
  quota_line->setTextFormat(Qt::PlainText);
  quota_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
  quota_line->hide();
  outer->addWidget(quota_line);

  auto* notebook = new QTabWidget(window);
  notebook_ = notebook;
  month_canvas_ = new ChartCanvas;
  program_canvas_ = new ChartCanvas;
  stacked_canvas_ = new ChartCanvas;
  cost_canvas_ = new ChartCanvas;
  // current_canvas() maps tab indexes to canvases by number, so a change to this order has to be
  // made there too.
  notebook->addTab(month_canvas_, QStringLiteral("Je Monat"));
  notebook->addTab(scrolled_page(program_canvas_), QStringLiteral("Je Programm"));
  notebook->addTab(scrolled_page(stacked_canvas_), QStringLiteral("Monate gestapelt"));
  notebook->addTab(cost_canvas_, QStringLiteral("Azure-Kosten"));
  outer->addWidget(notebook, 1);

  // The window is the context object of each connection, so the lambdas are disconnected when it
  // is destroyed. They capture this, which stays valid because the destructor deletes the window
  // first.
  QObject::connect(save, &QPushButton::clicked, window, [this] { export_current(); });
  QObject::connect(copy, &QPushButton::clicked, window, [this] { copy_current(); });
  QObject::connect(prices, &QPushButton::clicked, window, [this] { open_pricing_page(); });

  // A size change redraws only the canvas whose size changed.
  QObject::connect(month_canvas_, &ChartCanvas::resized, window, [this] { draw_months(); });
  QObject::connect(program_canvas_, &ChartCanvas::resized, window, [this] { draw_programs(); });
  QObject::connect(stacked_canvas_, &ChartCanvas::resized, window, [this] { draw_stacked(); });
  QObject::connect(cost_canvas_, &ChartCanvas::resized, window, [this] { draw_costs(); });

  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_C), window);
  // Lets Ctrl+C work wherever the focus is within this window, but not in the main window.
  shortcut->setContext(Qt::WindowShortcut);
  QObject::connect(shortcut, &QShortcut::activated, window, [this] { copy_current(); });

  // Forces the native window into being, since windowHandle() may be null before that and the
  // transient parent has to be cleared before the window first appears.
  window->winId();
  if (QWindow* handle = window->windowHandle()) handle->setTransientParent(nullptr);
  window->show();
  // Cleared once more, in case showing the window has set the parent as transient again.
  if (QWindow* handle = window->windowHandle()) handle->setTransientParent(nullptr);
  // Waits for the event loop, when the layout has given the canvases their sizes. With the window
  // as context the call is dropped if the window is gone by then.
  QTimer::singleShot(0, window, [this] { redraw(); });
}

bool StatisticsWindow::exists() const { return !window_.isNull(); }

void StatisticsWindow::lift() {
  if (!window_) return;
  // Only a minimised window goes through showNormal(); calling it on a maximised one would shrink
  // it.
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
  window_->setFocus(Qt::ActiveWindowFocusReason);
}

void StatisticsWindow::update(const RecordList& records, wrapper::CaptureStatus capture_status,
                              const std::map<std::string, std::size_t>& failures_per_month,
                              const std::optional<azure::QuotaMeter>& quota) {
  // The counts are replaced even when the window is closed; the calls below then find null
  // pointers and draw nothing.
  counts_ = count_for_charts(records, failures_per_month);
  capture_status_ = std::move(capture_status);
  show_quota(quota);
  redraw();
}

void StatisticsWindow::show_quota(const std::optional<azure::QuotaMeter>& quota) {
  if (!quota_line_) return;
  // Without a meter the old text is cleared as well as hidden, so that quota_line() does not hand
  // out a stale one.
  quota_line_->setText(quota ? qs(quota_line_text(*quota)) : QString());
  quota_line_->setVisible(quota.has_value());
}

void StatisticsWindow::update(ChartCounts counts, wrapper::CaptureStatus capture_status) {
  // Takes over the finished counts by move. The widgets are touched in redraw(), so this belongs
  // on the GUI thread even when the counting was done on another.
  counts_ = std::move(counts);
  capture_status_ = std::move(capture_status);
  redraw();
}

void StatisticsWindow::redraw() {
  draw_months();
  draw_programs();
  draw_stacked();
  draw_costs();
}

ChartCanvas* StatisticsWindow::current_canvas() const {
  if (!notebook_) return nullptr;
  // The indexes follow the order of the addTab() calls in build(). The default covers the cost
  // tab, index 3, and any other value.
  switch (notebook_->currentIndex()) {
    case 0:
      return month_canvas_;
    case 1:
      return program_canvas_;
    case 2:
      return stacked_canvas_;
    default:
      return cost_canvas_;
  }
}

void StatisticsWindow::show_empty(ChartCanvas* canvas) {
  if (canvas == nullptr) return;
  // The capture status supplies the message, and empty_chart() falls back to its own text when
  // that is empty.
  canvas->show_drawing(empty_chart(capture_status_.message_de, canvas->canvas_size()));
}

void StatisticsWindow::draw_months() {
  // The same status message goes to the month, program and stacked charts, which show it only when
  // they have nothing to draw. The canvas size is read anew each time, so the drawing fits the tab
  // after a resize.
  if (month_canvas_)
    month_canvas_->show_drawing(
        month_chart(counts_, capture_status_.message_de, month_canvas_->canvas_size()));
}

void StatisticsWindow::draw_programs() {
  if (program_canvas_)
    program_canvas_->show_drawing(
        program_chart(counts_, capture_status_.message_de, program_canvas_->canvas_size()));
}

void StatisticsWindow::draw_stacked() {
  if (stacked_canvas_)
    stacked_canvas_->show_drawing(
        stacked_chart(counts_, capture_status_.message_de, stacked_canvas_->canvas_size()));
}

void StatisticsWindow::draw_costs() {
  // The cost sheet depends on the number of records alone, so it needs no empty case and no
  // capture status.
  if (cost_canvas_)
    cost_canvas_->show_drawing(cost_sheet(cost_sheet_text(counts_.records), cost_canvas_->canvas_size()));
}

void StatisticsWindow::export_current() {
  if (!window_) return;
  const QString path =
      context_.dialogs->save_file_name(window_, {QStringLiteral("Statistikgrafik speichern"),
                                                 QStringLiteral("png"),
                                                 {},
                                                 {{QStringLiteral("PNG"), QStringLiteral("*.png")},
                                                  {QStringLiteral("JPEG"), QStringLiteral("*.jpg")},
                                                  {QStringLiteral("Bitmap"), QStringLiteral("*.bmp")},
                                                  {QStringLiteral("SVG"), QStringLiteral("*.svg")}}});
  // An empty path means that the user cancelled. The window is tested again because events still
  // run while the dialog is open, and the window may have been destroyed in the meantime.
  if (path.isEmpty() || !window_) return;
  try {
    // The canvas is looked up after the dialog, so the tab selected at this moment is the one
    // saved. The window title goes along with the picture.
    capture::save_widget(current_canvas(), ui::path_of(path), window_->windowTitle().toStdString());
  } catch (const std::exception& e) {
    context_.dialogs->error(
        window_, APP_TITLE,
        QStringLiteral("Die Grafik konnte nicht gespeichert werden:\n\n") + QString::fromUtf8(e.what()));
  }
}

void StatisticsWindow::copy_current() {
  if (!window_) return;
  try {
    // Ctrl+C and the copy button both end here, so they copy the same canvas and report errors
    // alike.
    capture::copy_widget(current_canvas());
  } catch (const std::exception& e) {
    context_.dialogs->error(
        window_, APP_TITLE,
        QStringLiteral("Die Grafik konnte nicht kopiert werden:\n\n") + QString::fromUtf8(e.what()));
  }
}

void StatisticsWindow::open_pricing_page() {
  try {
    // The opener comes from the context like the dialogs, so a caller can put in its own and no
    // browser has to start.
    context_.dialogs->open_url(qs(azure::AZURE_MONITOR_PRICING_URL));
  } catch (const std::exception& e) {
    qWarning("Azure-Preisseite konnte nicht geöffnet werden: %s", qPrintable(QString::fromUtf8(e.what())));
  }
}

}  // namespace kelmora::charts
