// The window's capture-time pieces: grid order, bursts and the export formats.

#include "core/verdict/categories.h"
#include "core/archive/archive.h"
#include "core/export/camtrap_deployments.h"
#include "core/detect/detector.h"
#include "core/base/i18n.h"
#include "core/store/thumbcache.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/package_form.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

#include <algorithm>

namespace bw {

namespace {

// Connects the grid order, burst and export controls to the session, the grid and the engine. A
// new order sorts the paths for the grid and then refreshes the filing; new burst options are
// remembered and handed to the session. The session answers with its filing signal, and the
// handler rewrites the burst marks and the summary counts. An export collects its format, details
// and target path through dialogs before it reaches the engine, so backing out of a dialog starts
// nothing.
const QString ORDER_NAME = QStringLiteral("name");
const QString ORDER_TIME = QStringLiteral("time");

QString hint()
{
    return bw::tr(QStringLiteral("dlg_hint"));
}

}  // namespace

// Needs m_right_layout, m_action_row and m_btn_export_csv to exist already, because the new
// widgets are placed relative to them.
void MainWindow::add_capture_controls(QWidget *pane)
{
    m_cmb_grid_order = new QComboBox(pane);
    m_cmb_grid_order->addItem(bw::tr(QStringLiteral("order_name")), ORDER_NAME);
    m_cmb_grid_order->addItem(bw::tr(QStringLiteral("order_time")), ORDER_TIME);

    const BurstOptions remembered = remembered_burst_options();
    m_chk_bursts = new QCheckBox(bw::tr(QStringLiteral("burst_together")), pane);
    // The remembered values go in before the signals are connected below, so restoring them does
    // not count as a change by the user and is not written back.
    m_chk_bursts->setChecked(remembered.file_together);
    m_chk_bursts->setToolTip(bw::tr(QStringLiteral("burst_together_tip")));
    m_spin_burst_gap = new QDoubleSpinBox(pane);
    m_spin_burst_gap->setRange(0.0, BURST_GAP_MAX);
    m_spin_burst_gap->setDecimals(1);
    m_spin_burst_gap->setSuffix(QStringLiteral(" s"));
    m_spin_burst_gap->setValue(remembered.gap_seconds);
    m_spin_burst_gap->setToolTip(bw::tr(QStringLiteral("burst_gap_tip")));

    m_btn_export_as = new QPushButton(bw::tr(QStringLiteral("btn_export_as")), pane);

    // A row of its own under the actions, so the window keeps its narrow width.
    auto *row = new QHBoxLayout();
    row->addWidget(m_cmb_grid_order);
    row->addWidget(m_chk_bursts);
    row->addWidget(m_spin_burst_gap);
    row->addStretch(1);
    m_right_layout->addLayout(row);
    // The button goes directly after the CSV button: with that one at index 2, this one lands at
    // 3.
    m_action_row->insertWidget(int(m_action_row->indexOf(m_btn_export_csv)) + 1, m_btn_export_as);

    connect(m_cmb_grid_order, &QComboBox::currentIndexChanged, this, [this] { apply_grid_order(); });
    const auto burst_changed = [this] {
        remember_burst_options(burst_options());
        m_session.set_bursts(burst_options());
    };
    connect(m_chk_bursts, &QCheckBox::toggled, this, burst_changed);
    // editingFinished waits for Enter or loss of focus, so typing 12.5 does not regroup the photos
    // after each digit.
    connect(m_spin_burst_gap, &QDoubleSpinBox::editingFinished, this, burst_changed);

    // m_package_needs is read when the form opens, not when this lambda is built, so export_as has
    // to fill it before calling.
    m_ask_package_details = [this](CamtrapOptions &o) { return ask_package_form(this, o, m_package_needs); };
    connect(&m_session, &SortSession::sig_filing_changed, this, [this] {
        show_burst_marks();
        update_summary();  // its counts follow the filing, as the tabs do
    });
    // Comes after the connection above, so that a filing change signalled by this call reaches the
    // handler.
    m_session.set_bursts(remembered);
}

// An exporter with an empty menu key gets no entry. The texts are translated on each call, while
// the ids do not depend on the language.
QList<QPair<QString, QString>> MainWindow::export_formats()
{
    QList<QPair<QString, QString>> formats;
    for (const Exporter *exporter : exporters()) {
        if (!exporter->menu_key().isEmpty())
            formats.append({exporter->id(), bw::tr(exporter->menu_key())});
    }
    return formats;
}

void MainWindow::build_export_menu()
{
    auto *menu = new QMenu(m_btn_export_as);
    const QList<QPair<QString, QString>> formats = export_formats();
    // The position decides the key: i = 0 gives Ctrl+1, i = 8 gives Ctrl+9, and a tenth format
    // gets an empty sequence, so it is reached through the menu alone.
    for (int i = 0; i < formats.size(); ++i) {
        // Copied out of the list so that each action's lambda holds its own id after the list is
        // gone.
        const QString format = formats[i].first;
        // Ctrl+1, 2, ... in menu order: a new format brings its own key. (With
        // Shift the digit turns into a symbol on X11, and the key never arrives.)
        const QKeySequence keys = i < 9 ? QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)) : QKeySequence();
        QAction *act = add_command(formats[i].second, keys, nullptr, [this, format] { export_as(format); });
        act->setData(format);
        act->setShortcutVisibleInContextMenu(true);
        menu->addAction(act);
        m_export_as_actions << act;
    }
    m_btn_export_as->setMenu(menu);
    m_btn_export_as->setToolTip(bw::tr(QStringLiteral("tip_export_as")));
}

// Can be called before the controls exist: it then answers with bursts not filed together and the
// default gap.
BurstOptions MainWindow::burst_options() const
{
    BurstOptions b;
    b.file_together = m_chk_bursts && m_chk_bursts->isChecked();
    b.gap_seconds = m_spin_burst_gap ? m_spin_burst_gap->value() : BURST_GAP_DEFAULT;
    return b;
}

// Compares the item's data, not its translated text. Without the combo box the answer is false,
// which means name order.
bool MainWindow::grid_by_time() const
{
    return m_cmb_grid_order && m_cmb_grid_order->currentData().toString() == ORDER_TIME;
}

const PhotoMetadata &MainWindow::metadata_of(const PhotoRecord &r) const
{
    return m_session.metadata_of(r);
}

// apply_grid_order ends with refresh_bursts itself, so either branch refreshes the filing once.
void MainWindow::refresh_capture_view()
{
    if (grid_by_time())
        apply_grid_order();
    else
        refresh_bursts();
}

void MainWindow::apply_grid_order()
{
    const QList<PhotoRecord> &photos = m_session.photos().records();
    // Sorts positions instead of records, so the session's own list stays untouched. Unsorted, the
    // positions give the order of that list.
    QList<int> order(photos.size());
    for (int i = 0; i < order.size(); ++i)
        order[i] = i;
    if (grid_by_time()) {
        // Photos without a time go last, in name order.
        std::stable_sort(order.begin(), order.end(), [this, &photos](int a, int b) {
            const PhotoMetadata &ma = metadata_of(photos[a]);
            const PhotoMetadata &mb = metadata_of(photos[b]);
            // A photo with a time comes before one without: A at 06:30, B without a time and C at
            // 06:10 end up as C, A, B.
            if (ma.has_time() != mb.has_time())
                return ma.has_time();
            // Two photos without a time compare as equal in both directions, as the sort requires,
            // and the stable sort then leaves them in list order.
            return ma.has_time() && ma.taken < mb.taken;
        });
    }
    QStringList paths;
    paths.reserve(order.size());
    for (int i : std::as_const(order))
        paths.append(photos[i].path);
    m_grid->show_order(paths);
    refresh_bursts();
}

// Draws nothing itself: the marks follow through show_burst_marks when the session signals the new
// filing.
void MainWindow::refresh_bursts()
{
    m_session.refresh_filing();
}

void MainWindow::show_burst_marks()
{
    const auto category_name = [](const QString &cat) {
        const CategoryInfo *ci = category_info(cat);
        return ci ? bw::tr(ci->tab_key) : cat;
    };
    const PhotoSet &set = m_session.photos();
    // Photos outside a burst are passed on too, with empty texts, instead of being skipped.
    for (const PhotoRecord &r : set.records()) {
        const BurstInfo b = m_session.burst_of(r.path);
        // The photo's own result, empty while it is unsorted; the category shown can differ when
        // its burst is filed together.
        const QString own = r.category.value_or(QString());
        const QString shown = set.shown_category(r.path);
        QString mark, tip;
        // Only a positive id means a burst; the second frame of five gets the mark 2/5.
        if (b.id > 0) {
            mark = QStringLiteral("%1/%2").arg(b.frame).arg(b.size);
            tip = bw::tr(QStringLiteral("burst_tip"), b.frame, b.size, QString::number(burst_options().gap_seconds, 'f', 1));
        }
        if (shown != own) {
            // The frame's own result stays in sight beside the burst's.
            const CategoryInfo *ci = category_info(own);
            // Appended to the frame mark, so a differing frame reads 2/5 followed by its own badge
            // in brackets. A category without an entry shows its raw id.
            mark += QStringLiteral(" (%1)").arg(ci ? ci->badge : own);
            tip += QLatin1Char('\n') + bw::tr(QStringLiteral("burst_tip_filed"), category_name(shown), category_name(own));
        }
        m_grid->set_burst_mark(r.path, mark, tip);
    }
}

QString MainWindow::capture_details(const QString &path) const
{
    const PhotoRecord *r = m_session.photos().find(path);
    if (!r)
        return QString();
    const PhotoMetadata &md = metadata_of(*r);
    QStringList parts;
    const QString when = md.taken.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Tested before has_time, so that a file time gets its label instead of appearing as a plain
    // capture time.
    if (md.file_time())
        parts << bw::tr(QStringLiteral("rev_file_time"), when);
    else if (md.has_time())
        parts << when;
    if (!md.camera().isEmpty())
        parts << md.camera();
    const BurstInfo b = m_session.burst_of(path);
    if (b.id > 0)
        parts << bw::tr(QStringLiteral("rev_frame"), b.frame, b.size);
    return parts.join(QStringLiteral("  \u00b7  "));
}

namespace {

// A place or an offset is asked for only where some camera does not record it.
PackageNeeds package_needs(const QList<ExportPhoto> &photos)
{
    QStringList paths;
    for (const ExportPhoto &p : photos)
        paths << p.path;
    PackageGaps gaps;
    // Run only for the gaps it reports; the plan itself is dropped. Default options leave out
    // earlier answers by the user, which could otherwise hide a gap.
    plan_deployments(photos, common_root(paths), CamtrapOptions{}, gaps);
    return PackageNeeds{!gaps.missing_place.isEmpty(), !gaps.missing_offset.isEmpty()};
}

}  // namespace

void MainWindow::export_as(const QString &format)
{
    const Exporter *exporter = find_exporter(format);
    if (busy() || !exporter)
        return;
    if (m_session.photos().sorted_count() == 0) {
        Dialogs::information(this, hint(), bw::tr(QStringLiteral("exp_nothing")));
        return;
    }
    ExportRequest request;
    request.format = format;
    if (exporter->needs_package_details()) {
        // A working copy: cancelling the form returns before the copy is remembered, so the
        // earlier details stay as they were.
        CamtrapOptions details = remembered_camtrap_options();
        m_package_needs = package_needs(m_session.export_photos());
        if (!m_ask_package_details || !m_ask_package_details(details))
            return;
        remember_camtrap_options(details);
        request.options = camtrap_option_values(details);
    }
    const QString filter = exporter->filter_key().isEmpty() ? QString() : bw::tr(exporter->filter_key());
    request.out_path = Dialogs::save_file_name(this, bw::tr(QStringLiteral("btn_export_as")),
                                               exporter->suggested_name(), filter);
    if (request.out_path.isEmpty())
        return;
    // The panel's choices are read after the last dialog, directly before the engine starts.
    sync_choices();
    started(m_engine.start_export(request), QStringLiteral("exp_nothing"));
}

}  // namespace bw
