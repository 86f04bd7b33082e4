/*
 * Assembles the journal window from rows of widgets and decides when background work may start,
 * show progress and end. The constructor creates the widgets first, then the timers and the work
 * thread, and only then asks for the first refresh, because the settling code touches all of them.
 * Work passes from run_work() or a refresh to work_started(), which locks the commands, and ends
 * in work_settled(), which unlocks them and starts what was asked for meanwhile. Clicks, menu
 * entries and the event filter feed the same member commands. closing_ is the shared flag that
 * stops follow-up work once the window is going away.
 */
#include "app/main/kelmora_app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <array>

#include "app/charts/statistics_window.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/main/failures_window.hpp"
#include "app/main/guard.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/main_texts.hpp"
#include "app/main/release_window.hpp"
#include "app/ui/resources.hpp"
#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/tooltip.hpp"
#include "journal/sync.hpp"
#include "kelmora/version.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {

namespace {

using ui::qs;
// Converts to UTF-8, so umlauts in a search text or program name survive the step from Qt strings
// to the standard strings kept in filter_.
std::string us(const QString& s) { return s.toStdString(); }

// A horizontal row with the window's 18 px side margins.
QWidget* row_container(QWidget* parent, int top, int bottom, QBoxLayout*& layout, bool vertical = false) {
  // The caller gets the row as return value and its layout through the reference. The row owns the
  // layout, so neither needs deleting by hand; a null parent is allowed when the row is later
  // added to a parented layout, which adopts it.
  auto* row = new QWidget(parent);
  ui::set_style(row, ui::Style::Frame);
  if (vertical)
    layout = new QVBoxLayout(row);
  else
    layout = new QHBoxLayout(row);
  layout->setContentsMargins(18, top, 18, bottom);
  layout->setSpacing(0);
  return row;
}

}  // namespace

wrapper::CaptureStatus initial_capture_status() {
  wrapper::CaptureStatus status;
  status.state = "missing";
  status.message_de = std::string(EMPTY_DATA_DE);
  status.installed = false;
  status.has_data = false;
  return status;
}

// A null dialogs pointer selects the desktop dialogs; a given object is kept by reference and must
// outlive the window. pacer_ reads its timing from the member services_, not from the parameter,
// which has been moved from by then; this relies on services_ being declared before pacer_.
KelmoraApp::KelmoraApp(fs::path workspace, fs::path source_root, std::string installation_id,
                       AppServices services, Dialogs* dialogs)
    : workspace_(std::move(workspace)),
      source_root_(std::move(source_root)),
      installation_id_(std::move(installation_id)),
      services_(std::move(services)),
      dialogs_(dialogs ? *dialogs : desktop_dialogs()),
      capture_status_(initial_capture_status()),
      pacer_(services_.live_refresh) {
  // live_now() returns this clock's elapsed time, which has no meaning before the start, so it
  // runs before anything can ask for the time.
  live_clock_.start();
  // An unset online_update_check service cannot be called, so an empty OnlineCheck is handed over
  // in its place.
  updates_ = std::make_unique<UpdateNotices>(
      dialogs_, this, [this] { close(); }, services_.saved_update_notice,
      services_.online_update_check ? services_.online_update_check(installation_id_)
                                    : UpdateNotices::OnlineCheck{});

  setWindowTitle(qs(APP_TITLE));
  resize(1220, 760);
  setMinimumSize(930, 600);

  // The icon of this window and of every window opened later.
  const QImage icon = ui::load_image(ui::resource_path("kelmora.png"));
  if (!icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));

  build_menu();

  auto* central = new QWidget(this);
  ui::set_style(central, ui::Style::Frame);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(build_header());
  column->addWidget(build_action_row());
  column->addWidget(build_cards());
  column->addWidget(build_filter_bar());
  // The only row with a stretch factor: extra window height goes to the table while the other rows
  // keep theirs.
  column->addWidget(build_table(), 1);

  // Reused for both rows below; each row_container() call points it at the new row's layout, so
  // widgets must be added before the next call.
  QBoxLayout* layout = nullptr;
  auto* coverage_row = row_container(central, 2, 3, layout);
  coverage_label_ = new QLabel(coverage_row);
  ui::set_style(coverage_label_, ui::Style::Sub);
  coverage_label_->setWordWrap(true);
  coverage_label_->setMaximumWidth(1150);
  coverage_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  coverage_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(coverage_label_, 1);
  layout->addStretch(0);
  column->addWidget(coverage_row);

  auto* status_row = row_container(central, 0, 12, layout);
  // Kept equal to the label's first text, since status_base_ is the plain status text to which the
  // note on stopped watching may be added.
  status_base_ = std::string(READY_STATUS);
  status_label_ = new QLabel(qs(READY_STATUS), status_row);
  ui::set_style(status_label_, ui::Style::Sub);
  status_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Status texts change with every keystroke; a width of its own would relayout the window each time.
  status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  layout->addWidget(status_label_, 1);
  // Shown only for work that takes a while; the button only for work that can stop.
  work_progress_ = new QProgressBar(status_row);
  work_progress_->setObjectName(QStringLiteral("work_progress"));
  work_progress_->setFixedWidth(180);
  work_progress_->setTextVisible(false);
  work_progress_->hide();
  layout->addSpacing(8);
  layout->addWidget(work_progress_);
  cancel_button_ = new QPushButton(QStringLiteral("Abbrechen"), status_row);
  cancel_button_->setObjectName(QStringLiteral("button_cancel_work"));
  cancel_button_->hide();
  connect(cancel_button_, &QPushButton::clicked, this, guarded("Abbrechen", [this] { cancel_work(); }));
  layout->addSpacing(8);
  layout->addWidget(cancel_button_);
  column->addWidget(status_row);

  setCentralWidget(central);
  // Files dropped anywhere on the window are verified against the journal.
  setAcceptDrops(true);

  // Two timers work in turn: this one fires once when work has run for WORK_PROGRESS_DELAY_MS, and
  // its handler starts progress_poll_, which then updates the bar every 100 ms until the work
  // settles.
  progress_delay_ = new QTimer(this);
  progress_delay_->setSingleShot(true);
  connect(progress_delay_, &QTimer::timeout, this, guarded("Fortschritt", [this] { show_work_progress(); }));
  progress_poll_ = new QTimer(this);
  progress_poll_->setInterval(100);
  connect(progress_poll_, &QTimer::timeout, this, guarded("Fortschritt", [this] { show_work_progress(); }));
  // Created after the progress bar, the cancel button and both timers, because work_settled() uses
  // them without null checks. The callback is set before the first refresh so that the end of that
  // refresh is not missed.
  work_ = std::make_unique<BackgroundWork>("KelmoraWork");
  work_->set_settled([this] { run_guarded("Hintergrundarbeit", [this] { work_settled(); }); });

  // The window opens at once; the journal follows when read.
  refresh();

  azure_prompt_shown_ = false;
  if (services_.start_timers) {
    // Passing the window as context drops a pending call when the window is destroyed before the
    // delay has passed.
    QTimer::singleShot(600, this,
                       guarded("Azure-Konfiguration", [this] { prompt_for_azure_profile_if_missing(); }));
    QTimer::singleShot(UPDATE_CHECK_DELAY_MS, this,
                       guarded("Updateprüfung", [this] { begin_update_check(false); }));
  }
}

KelmoraApp::~KelmoraApp() {
  // Set here as well as in closeEvent(), since a window can be destroyed without ever being
  // closed; run_work() then accepts nothing more.
  closing_ = true;
  // Before anything the running work may read (the records on screen).
  work_.reset();
  // The table's model reads the view, a member destroyed before the base class: QWidget's destructor
  // hides the table, which asks the model for its rows once more. From here on it asks no one.
  if (table_view_) table_view_->setModel(nullptr);
}

// ---- work on the work thread ---------------------------------------------------------------

namespace {

// The commands that start work of their own, disabled while work runs.
constexpr std::array<const char*, 12> WORK_COMMANDS = {
    "button_refresh",      "button_local_site",    "button_export_csv", "button_export_txt",
    "action_verify_files", "action_check_release", "action_export_csv", "action_export_txt",
    "action_export_json",  "action_export_xml",    "action_export_ods", "action_export_xls"};

}  // namespace

// Requests made while work runs are queued in the order they came; requests made once the window
// is closing are dropped without notice. Otherwise the function runs at once, within this call.
void KelmoraApp::run_work(std::function<void()> start) {
  if (closing_ || !work_) return;
  if (work_->busy()) {
    due_.push_back(std::move(start));
    return;
  }
  start();
}

// Must be paired with an end that reaches work_settled(), the place that enables the commands
// again. The controls are looked up by object name, so a button or action renamed in the builders
// has to be renamed in WORK_COMMANDS too, or it silently stays enabled during work.
void KelmoraApp::work_started(Work kind) {
  work_kind_ = kind;
  for (const char* name : WORK_COMMANDS) {
    // The list mixes buttons and actions, so each name is tried as both; the lookup that finds
    // nothing returns null and is skipped.
    if (auto* button = findChild<QPushButton*>(QString::fromLatin1(name))) button->setEnabled(false);
    if (auto* action = findChild<QAction*>(QString::fromLatin1(name))) action->setEnabled(false);
  }
  // The help action is not in WORK_COMMANDS and is switched separately here and in work_settled();
  // a change in one place needs the same change in the other.
  if (auto* help = findChild<QAction*>(QStringLiteral("action_help"))) help->setEnabled(false);
  // Work that ends sooner has this timer stopped by work_settled(): with the delay of 300 ms, a
  // refresh of 200 ms never makes the bar flash up.
  progress_delay_->start(WORK_PROGRESS_DELAY_MS);
}

// Runs after a piece of work has ended and undoes work_started() step by step before it looks for
// follow-up work. The commands are enabled first because the next start disables them again; in
// the other order they would be usable during that work.
void KelmoraApp::work_settled() {
  if (!work_ || work_->busy()) return;  // the outcome started more work: its own end settles
  // Cleared before anything else, as show_work_progress() and cancel_work() both take an empty
  // kind to mean that nothing is running.
  work_kind_.reset();
  progress_delay_->stop();
  progress_poll_->stop();
  work_progress_->hide();
  work_progress_->setTextVisible(false);
  cancel_button_->hide();
  // A closing window leaves its commands disabled and starts no follow-up work.
  if (closing_) return;
  for (const char* name : WORK_COMMANDS) {
    if (auto* button = findChild<QPushButton*>(QString::fromLatin1(name))) button->setEnabled(true);
    if (auto* action = findChild<QAction*>(QString::fromLatin1(name))) action->setEnabled(true);
  }
  if (auto* help = findChild<QAction*>(QStringLiteral("action_help"))) help->setEnabled(true);
  // What was asked for meanwhile: the refresh first (however often it was asked for), so that work
  // asked for after it sees the new records.
  if (refresh_due_) {
    // Copied, then cleared before the start, so that a refresh asked for during the new one sets
    // the flags afresh and is not lost.
    const bool interactive = refresh_due_interactive_;
    refresh_due_ = false;
    refresh_due_interactive_ = false;
    start_refresh(interactive);
  } else if (!due_.empty()) {
    // One entry is taken per settling, and removed before it runs, so the queue is already correct
    // if the started function calls run_work() itself. Example: with a refresh and two entries
    // due, the refresh goes first, then the older entry, then the newer one.
    auto start = std::move(due_.front());
    due_.pop_front();
    start();
  }
}

// Called first by the delay timer and afterwards by the poll timer. A call that arrives after the
// work has settled finds no kind and leaves the bar hidden.
void KelmoraApp::show_work_progress() {
  if (!work_kind_) return;
  // A negative value means that the share done is not known. Otherwise it is in thousandths and
  // goes straight onto the range 0 to 1000, so 250 fills a quarter of the bar.
  const int permille = work_->progress().permille();
  if (permille < 0) {
    work_progress_->setRange(0, 0);  // moves without a figure
  } else {
    work_progress_->setRange(0, 1000);
    work_progress_->setValue(permille);
  }
  // A release is counted in files, which say more than a share of them.
  const bool counted = *work_kind_ == Work::Release && permille >= 0;
  if (counted)
    work_progress_->setFormat(qs(release_progress_text(static_cast<std::size_t>(work_->progress().done()),
                                                       static_cast<std::size_t>(work_->progress().total()))));
  work_progress_->setTextVisible(counted);
  work_progress_->show();
  // The kinds named here must match those accepted by cancel_work(), or the button would show and
  // do nothing.
  cancel_button_->setVisible(*work_kind_ == Work::Verify || *work_kind_ == Work::Release);
  // Only the first call of a piece of work gets here with the poll stopped; later calls come from
  // the poll itself.
  if (!progress_poll_->isActive()) progress_poll_->start();
}

void KelmoraApp::cancel_work() {
  // Only hashing and the release check stop halfway; a refresh or an export runs to its end.
  if (work_kind_ != Work::Verify && work_kind_ != Work::Release) return;
  // Only asks the work to stop. The commands stay disabled and the bar remains until the work has
  // really ended and work_settled() runs.
  work_->cancel();
  set_status(std::string(WORK_CANCELLED_STATUS));
}

// Checks again after each wait, because work_settled() may have started a due refresh or a queued
// piece in the meantime. Returns at once when nothing is running.
void KelmoraApp::wait_for_background() {
  while (work_ && work_->busy()) work_->wait();
}

// ---- building ------------------------------------------------------------------------------

void KelmoraApp::build_menu() {
  // Every entry has an ASCII object name of its own, so that it can be found whatever its caption.
  const auto named = [](QAction* action, const QString& name) { action->setObjectName(name); };
  QMenu* file = menuBar()->addMenu(QStringLiteral("Datei"));
  named(file->addAction(QStringLiteral("Datei prüfen …"), this,
                        guarded("Datei prüfen", [this] { choose_files_to_verify(); })),
        QStringLiteral("action_verify_files"));
  named(file->addAction(QStringLiteral("Release prüfen …"), this,
                        guarded("Release prüfen", [this] { choose_release_folder(); })),
        QStringLiteral("action_check_release"));
  named(file->addAction(QStringLiteral("Fehlschläge …"), this,
                        guarded("Fehlschläge", [this] { open_failures(); })),
        QStringLiteral("action_failures"));
  file->addSeparator();
  named(file->addAction(QStringLiteral("CSV exportieren"), this,
                        guarded("CSV-Export", [this] { export_csv(); })),
        QStringLiteral("action_export_csv"));
  named(file->addAction(QStringLiteral("TXT exportieren"), this,
                        guarded("TXT-Export", [this] { export_text(); })),
        QStringLiteral("action_export_txt"));
  // The kind serves three purposes: in capitals as the caption ("json" gives "JSON exportieren"),
  // as the end of the object name that WORK_COMMANDS lists, and as the argument of
  // export_structured(). The handler may keep the bare pointer because string literals live as
  // long as the program.
  for (const char* kind : {"json", "xml", "ods", "xls"}) {
    const QString label = QString::fromLatin1(kind).toUpper() + QStringLiteral(" exportieren");
    named(file->addAction(label, this, guarded("Export", [this, kind] { export_structured(kind); })),
          QStringLiteral("action_export_") + QString::fromLatin1(kind));
  }
  file->addSeparator();
  // Goes through close() instead of quitting directly, so that closeEvent() cancels running work
  // and empties the queue first.
  named(file->addAction(QStringLiteral("Beenden"), this, [this] { close(); }), QStringLiteral("action_quit"));

  QMenu* help = menuBar()->addMenu(QStringLiteral("Hilfe"));
  named(help->addAction(QStringLiteral("Hilfe"), this, guarded("Hilfe", [this] { open_help(); })),
        QStringLiteral("action_help"));
  named(help->addAction(QStringLiteral("Auf Updates prüfen"), this,
                        guarded("Updateprüfung", [this] { begin_update_check(true); })),
        QStringLiteral("action_check_updates"));
  named(help->addAction(QStringLiteral("Azure-Konfiguration"), this,
                        guarded("Azure-Konfiguration", [this] { show_azure_configuration(); })),
        QStringLiteral("action_azure_configuration"));
  named(help->addAction(QStringLiteral("Wrapper-Unterstützung"), this,
                        guarded("Wrapper-Unterstützung", [this] { show_wrapper_support(); })),
        QStringLiteral("action_wrapper_support"));
  named(help->addAction(QStringLiteral("Info"), this, guarded("Info", [this] { show_about(); })),
        QStringLiteral("action_about"));
}

// Built without a parent, like the other rows; adding it to the central column gives it one and
// with it an owner.
QWidget* KelmoraApp::build_header() {
  QBoxLayout* layout = nullptr;
  auto* header = row_container(nullptr, 16, 8, layout);

  // A missing or unreadable image gives a null image, and the header is then laid out without logo
  // and without the gap beside it.
  const QImage logo = ui::subsample(ui::load_image(ui::resource_path("kelmora.png")));
  if (!logo.isNull()) {
    auto* logo_label = new QLabel(header);
    logo_label->setObjectName(QStringLiteral("logo"));
    ui::set_style(logo_label, ui::Style::Title);
    logo_label->setPixmap(QPixmap::fromImage(logo));
    layout->addWidget(logo_label, 0, Qt::AlignTop);
    layout->addSpacing(14);
  }

  auto* texts = new QWidget(header);
  ui::set_style(texts, ui::Style::Frame);
  auto* text_column = new QVBoxLayout(texts);
  text_column->setContentsMargins(0, 0, 0, 0);
  text_column->setSpacing(0);
  auto* title = new QLabel(qs(APP_TITLE), texts);
  ui::set_style(title, ui::Style::Title);
  auto* subtitle = new QLabel(qs(SUBTITLE), texts);
  ui::set_style(subtitle, ui::Style::Sub);
  text_column->addWidget(title);
  text_column->addWidget(subtitle);
  text_column->addStretch(1);
  layout->addWidget(texts, 1);

  auto* version = new QLabel(QStringLiteral("Version ") + qs(VERSION), header);
  ui::set_style(version, ui::Style::Sub);
  layout->addWidget(version, 0, Qt::AlignTop | Qt::AlignRight);
  return header;
}

QWidget* KelmoraApp::build_action_row() {
  QBoxLayout* layout = nullptr;
  auto* row = row_container(nullptr, 6, 6, layout);
  struct Button {
    const char* name;  // the object name: ASCII, independent of the caption
    const char* text;
    const char* tip;
    std::function<void()> command;
  };
  // Buttons whose names also appear in WORK_COMMANDS are disabled while work runs; statistics,
  // wrapper support and the folder button are not listed there and stay usable.
  const std::vector<Button> buttons = {
      {"button_refresh", "Aktualisieren", "Liest die zentralen Signaturprotokolle neu ein.",
       [this] { refresh(); }},
      {"button_local_site", "Lokale Webseite",
       "Erzeugt und öffnet die ausschließlich lokale Produkt- und Ergebnisseite.", [this] { open_site(); }},
      {"button_statistics", "Statistikgrafiken",
       "Öffnet Grafiken je Monat, je Programm und als gestapelte Monatsbalken.",
       [this] { open_statistics(); }},
      {"button_wrapper_support", "Wrapper-Unterstützung",
       "Prüft den lokalen Wrapper und bietet eine benutzerbezogene Bereitstellung an.",
       [this] { show_wrapper_support(); }},
      {"button_export_csv", "CSV exportieren", "Exportiert die aktuell gefilterten Einträge als CSV-Datei.",
       [this] { export_csv(); }},
      {"button_export_txt", "TXT exportieren", "Exportiert die aktuell gefilterten Einträge als Textdatei.",
       [this] { export_text(); }},
      {"button_open_workspace", "Signaturordner öffnen", "Öffnet den Ordner mit dem abgeleiteten Kelmora.",
       [this] { open_workspace(); }},
  };
  // Puts the gap between buttons only, not in front of the first.
  bool first = true;
  for (const auto& b : buttons) {
    if (!first) layout->addSpacing(12);
    first = false;
    auto* button = new QPushButton(QString::fromUtf8(b.text), row);
    button->setCursor(Qt::PointingHandCursor);
    button->setObjectName(QString::fromLatin1(b.name));
    new ui::Tooltip(button, QString::fromUtf8(b.tip));
    const std::string what = b.text;
    // The caption and command are copied into the handler, because the buttons vector is local and
    // gone by the time of the first click.
    connect(button, &QPushButton::clicked, this, [what, command = b.command] { run_guarded(what, command); });
    layout->addWidget(button);
  }
  layout->addStretch(1);
  return row;
}

// Each value label starts at "0" and is stored in card_values_ under the card's key, which is how
// later code finds it to put in a figure.
QWidget* KelmoraApp::build_cards() {
  QBoxLayout* layout = nullptr;
  auto* row = row_container(nullptr, 8, 8, layout);
  for (const auto& card : CARDS) {
    auto* box = new QWidget(row);
    ui::set_style(box, ui::Style::Panel);
    auto* inner = new QVBoxLayout(box);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->setSpacing(0);
    auto* value = new QLabel(QStringLiteral("0"), box);
    ui::set_style(value, ui::Style::Card);
    value->setObjectName(QStringLiteral("card_") + qs(card.key));
    auto* caption = new QLabel(qs(card.caption), box);
    ui::set_style(caption, ui::Style::CardCaption);
    inner->addWidget(value, 0, Qt::AlignLeft);
    inner->addWidget(caption, 0, Qt::AlignLeft);
    layout->addWidget(box, 1);
    layout->addSpacing(8);
    card_values_.emplace(std::string(card.key), value);
    // The box is a plain widget without a click signal, so the window filters its mouse events;
    // eventFilter() recognises it by exactly this object name. Clicks on the two labels inside are
    // ignored by them and pass up to the box.
    if (card.key == "failures") {
      box->setObjectName(QStringLiteral("card_box_failures"));
      box->setCursor(Qt::PointingHandCursor);
      box->installEventFilter(this);
      new ui::Tooltip(box, qs(FAILURES_CARD_TIP));
    }
    if (card.key == "quota") new ui::Tooltip(box, qs(QUOTA_CARD_TIP));
  }
  return row;
}

QWidget* KelmoraApp::build_filter_bar() {
  QBoxLayout* layout = nullptr;
  auto* row = row_container(nullptr, 3, 8, layout);
  auto caption = [&](const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text), row);
    ui::set_style(label, ui::Style::Plain);
    layout->addWidget(label);
  };
  // The width follows the given number of characters, not the entries, so a long program name
  // arriving with a refresh does not widen the filter bar. The first entry is ALL_CHOICE, which
  // makes the box valid before any record is read.
  auto chooser = [&](int chars) {
    auto* box = new QComboBox(row);
    box->setEditable(false);
    box->setMinimumContentsLength(chars);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->addItem(qs(ALL_CHOICE));
    return box;
  };
  caption("Monat:");
  layout->addSpacing(5);
  month_box_ = chooser(12);
  month_box_->setObjectName(QStringLiteral("month_box"));
  layout->addWidget(month_box_);
  layout->addSpacing(16);
  caption("Programm:");
  layout->addSpacing(5);
  program_box_ = chooser(30);
  program_box_->setObjectName(QStringLiteral("program_box"));
  layout->addWidget(program_box_);
  layout->addSpacing(16);
  caption("Suche:");
  layout->addSpacing(5);
  search_field_ = new QLineEdit(row);
  search_field_->setObjectName(QStringLiteral("search"));
  search_field_->setClearButtonEnabled(false);
  // Room for 32 digits in the current font plus 16 px: where a zero is 8 px wide, that is 8 * 32 +
  // 16 = 272 px.
  search_field_->setFixedWidth(search_field_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 32 + 16);
  layout->addWidget(search_field_);
  layout->addSpacing(5);
  layout->addStretch(1);

  // activated is sent only when the user picks an entry, so filling the box or selecting an entry
  // from code does not filter again. Code that changes the box must update filter_ and the table
  // itself.
  connect(month_box_, &QComboBox::activated, this, guarded("Filter", [this] {
            filter_.month = us(month_box_->currentText());
            apply_filters();
          }));
  connect(program_box_, &QComboBox::activated, this, guarded("Filter", [this] {
            filter_.program = us(program_box_->currentText());
            apply_filters();
          }));
  // Unlike the boxes, textChanged is also sent when code sets the text, so clearing the field from
  // code filters again at once.
  connect(search_field_, &QLineEdit::textChanged, this, guarded("Suche", [this] {
            filter_.search = us(search_field_->text());
            apply_filters();
          }));
  return row;
}

QWidget* KelmoraApp::build_table() {
  QBoxLayout* layout = nullptr;
  auto* row = row_container(nullptr, 0, 8, layout);
  table_view_ = new QTableView(row);
  table_view_->setObjectName(QStringLiteral("journal_table"));
  // The model holds no records of its own but reads view_, so it must be detached before view_ is
  // destroyed, as the destructor does.
  model_ = new JournalTableModel(view_, table_view_);
  // Comes before the header is set up below: without a model the header has no sections, and
  // resizeSection() would have no effect.
  table_view_->setModel(model_);
  table_view_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_view_->setShowGrid(false);
  table_view_->setWordWrap(false);
  table_view_->setTextElideMode(Qt::ElideRight);
  table_view_->setCornerButtonEnabled(false);
  table_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Being shown all the time, the bar does not change the viewport's width when filtering makes
  // the list shorter or longer, so the columns do not jump.
  table_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  auto* vertical = table_view_->verticalHeader();
  vertical->setVisible(false);
  vertical->setSectionResizeMode(QHeaderView::Fixed);
  vertical->setMinimumSectionSize(25);
  vertical->setDefaultSectionSize(25);
  auto* header = table_view_->horizontalHeader();
  header->setMinimumSectionSize(COLUMN_MIN_WIDTH);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setStretchLastSection(false);
  header->setHighlightSections(false);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  for (std::size_t c = 0; c < TABLE_COLUMNS.size(); ++c)
    header->resizeSection(static_cast<int>(c), TABLE_COLUMNS[c].width);
  // The section is the logical column number and indexes TABLE_COLUMNS directly, which is why it
  // is checked against both ends first.
  connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
    run_guarded("Sortierung", [&] {
      if (section >= 0 && section < static_cast<int>(TABLE_COLUMNS.size()))
        sort_by(TABLE_COLUMNS[static_cast<std::size_t>(section)].field);
    });
  });
  connect(table_view_, &QTableView::doubleClicked, this, guarded("Details", [this] { show_details(); }));
  // Two filters are needed: key events arrive at the table itself, while the resize that matters
  // for the columns arrives at its viewport.
  table_view_->installEventFilter(this);
  table_view_->viewport()->installEventFilter(this);
  layout->addWidget(table_view_, 1);
  return row;
}

// Example: with fixed columns adding up to 500 and two stretch columns of 300 and 100, a viewport
// of 1100 leaves 600, shared as 600 * 300 / 400 = 450 and 600 * 100 / 400 = 150. Widths the user
// has dragged are replaced at the next resize of the viewport.
void KelmoraApp::fit_columns() {
  if (!table_view_) return;
  // Fixed columns keep their width; the program and file columns share the extra width, and shrink
  // down to the minimum width before the horizontal scroll bar appears.
  const int available = table_view_->viewport()->width();
  int fixed = 0, stretch_base = 0;
  // The condition picks which of the two sums the column's width is added to.
  for (const auto& c : TABLE_COLUMNS) (c.stretch ? stretch_base : fixed) += c.width;
  const int for_stretch = available - fixed;
  auto* header = table_view_->horizontalHeader();
  for (std::size_t i = 0; i < TABLE_COLUMNS.size(); ++i) {
    const auto& c = TABLE_COLUMNS[i];
    int width = c.width;
    // The product is formed before the integer division, since dividing first would cut every
    // share down to whole multiples. The inner maximum keeps the divisor from being zero.
    if (c.stretch) width = std::max(COLUMN_MIN_WIDTH, for_stretch * c.width / std::max(1, stretch_base));
    // When the fixed columns alone fill the viewport, the stretch columns keep their last width
    // and the table scrolls sideways.
    if (!c.stretch || for_stretch > 0) header->resizeSection(static_cast<int>(i), width);
  }
}

// Does no column work, because the table's viewport has its final width only at its own resize,
// which eventFilter() handles.
void KelmoraApp::resizeEvent(QResizeEvent* event) { QMainWindow::resizeEvent(event); }

// Sees events before the watched widget does. Returning true ends their handling here; whatever is
// not taken goes on to the base class and then to the widget.
bool KelmoraApp::eventFilter(QObject* watched, QEvent* event) {
  // The failures card opens its window: the press is taken so that the release comes here too.
  if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) &&
      watched->objectName() == QLatin1String("card_box_failures")) {
    if (event->type() == QEvent::MouseButtonRelease) run_guarded("Fehlschläge", [this] { open_failures(); });
    event->accept();
    return true;
  }
  // Not consumed: the viewport still has to handle its own resize after the columns are fitted.
  if (table_view_ && watched == table_view_->viewport() && event->type() == QEvent::Resize) fit_columns();
  // Ctrl+C (Control with a lower-case c, no other modifier) on the table copies; the table's own copy
  // of the current cell never runs.
  if (table_view_ && watched == table_view_ &&
      (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag says only where a key sits, so it is masked out; Ctrl+Shift+C still differs
    // from plain Ctrl+C and is left alone.
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() == Qt::Key_C && modifiers == Qt::ControlModifier) {
      // Qt sends ShortcutOverride before KeyPress. Accepting the first keeps the combination from
      // being taken as a shortcut and lets it arrive as a key press, and copying only on the
      // second makes it happen once.
      if (event->type() == QEvent::KeyPress) run_guarded("Kopieren", [this] { copy_selected(); });
      event->accept();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void KelmoraApp::closeEvent(QCloseEvent* event) {
  // Closing the main window ends the program, whatever other windows are open. Running work is asked
  // to stop and shows nothing more; what was asked for after it never starts.
  closing_ = true;
  refresh_due_ = false;
  due_.clear();
  // Asks for a stop of whatever kind is running and does not wait, so the window disappears at
  // once; the waiting happens in the destructor when work_ is reset.
  if (work_) work_->cancel();
  QMainWindow::closeEvent(event);
  // The base class decides on the event first, and the program ends only if the close was
  // accepted.
  if (event->isAccepted()) QApplication::quit();
}

}  // namespace kelmora::app
