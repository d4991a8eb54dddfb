/*
 * Sets up the controls for photo source, detection and archiving, and keeps them consistent while
 * drives, models and thresholds change. The widgets hold the values: the accessors read combo
 * data, slider positions and button states, and the signals only announce that something is due.
 * Combo lists are refilled with their signals blocked, followed by one explicit update. Models not
 * yet known are inspected on a worker thread, whose end runs the listing again. The controls are
 * built first, then connected, then filled, because each stage uses pointers set by the one
 * before.
 */
#include "ui/source_panel.h"

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/base/i18n.h"
#include "core/detect/model_catalog.h"
#include "core/base/settings.h"
#include "ui/dialogs.h"
#include "ui/folder_dialog.h"
#include "ui/model_combo.h"
#include "platform/platform.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QThread>
#include <QAbstractItemView>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

// Thresholds travel as whole hundredths on the sliders; ties round to even.
int to_slider(double t)
{
    // Rounding matters here: 0.29 * 100.0 is 28.999999999999996 in floating point, which a bare
    // int() would turn into 28 instead of 29.
    return int(std::nearbyint(t * 100.0));
}

// The way back, for display: two fixed decimals and a dot whatever the locale, so 7 becomes "0.07"
// and 50 becomes "0.50".
QString value_text(int v)
{
    return QString::number(v / 100.0, 'f', 2);
}

// Height of the status label in text lines; build_source_group turns it into pixels.
constexpr int SCAN_INFO_LINES = 5;

// Fullwidth and ideographic marks after which keep_words_whole adds no word joiner, so a line can
// wrap there.
const QString CJK_CLAUSE_ENDS = QStringLiteral("\uFF0C\uFF1B\uFF1A\u3002\u3001\uFF01\uFF1F");

bool is_cjk(QChar c)
{
    // There is no upper bound, so fullwidth punctuation such as U+FF0C counts too. The circled
    // numbers that ends_step_number accepts lie below the bound and do not.
    return c.unicode() >= 0x2E80;
}

// The text before position i ends in a step number: a circled one or "1)".
bool ends_step_number(const QString &text, qsizetype i)
{
    // Needs i >= 1. The caller passes the position of a single space, which by its definition is
    // not the first character.
    const QChar prev = text.at(i - 1);
    if (prev.unicode() >= 0x2460 && prev.unicode() <= 0x24FF)
        return true;
    // The digit must open the text or follow whitespace: "1)" and "a 1)" qualify, "x1)" does not.
    // Testing i == 2 first keeps at(i - 3) from reading before the start.
    return prev == QLatin1Char(')') && i >= 2 && text.at(i - 2).isDigit() && (i == 2 || text.at(i - 3).isSpace());
}

QLabel *dim_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // A dynamic property that a style sheet can select on. It is set right after creation, before
    // the label is polished, so no repolish is needed.
    label->setProperty("cssClass", QStringLiteral("dim"));
    return label;
}

// A threshold slider with its value shown to the right, both starting at `start`.
QWidget *slider_row(QWidget *parent, QSlider *&slider, QLabel *&value_label, double start)
{
    // The slider and label pointers go back through the reference parameters, while the box owns
    // both widgets as their parent. The label is filled here by hand because no valueChanged
    // handler is connected yet.
    auto *box = new QWidget(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    slider = new QSlider(Qt::Horizontal, box);
    slider->setRange(to_slider(T_MIN), to_slider(T_MAX));
    slider->setValue(to_slider(start));
    value_label = new QLabel(value_text(to_slider(start)), box);
    value_label->setFixedWidth(36);
    value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(slider, 1);
    row->addWidget(value_label);
    return box;
}

}  // namespace

// An empty DriveLister tests false, which is how the default argument selects
// list_removable_drives. The picker default just runs the dialog modally.
SourcePanel::SourcePanel(QWidget *parent, DriveLister list_drives)
    : QWidget(parent),
      m_list_drives(list_drives ? std::move(list_drives) : DriveLister(&list_removable_drives)),
      m_run_picker([](FolderPickerDialog &dialog) { return dialog.exec(); })
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(8);
    // Built in reading order: the default tab order follows creation.
    outer->addWidget(build_source_group());
    outer->addWidget(build_detection_group());
    outer->addWidget(build_archive_group());
    outer->addStretch(1);

    // Must follow the three builders: connecting and setting tooltips dereference the controls
    // they create.
    connect_signals();
    set_tooltips();

    // Nothing outside can have connected to the panel yet, so a sig_scan raised during this first
    // fill reaches no listener. The owner learns of an initial source through current_source().
    refresh_drives();
    refresh_models();
}

QGroupBox *SourcePanel::build_source_group()
{
    auto *grp_source = new QGroupBox(bw::tr(QStringLiteral("grp_source")), this);
    auto *src = new QVBoxLayout(grp_source);
    src->setContentsMargins(8, 14, 8, 8);
    src->setSpacing(6);
    src->addWidget(dim_label(bw::tr(QStringLiteral("src_drives")), grp_source));
    auto *drive_row = new QHBoxLayout;
    m_cmb_drives = new QComboBox(grp_source);
    m_cmb_drives->setEditable(false);
    m_btn_refresh = new QPushButton(bw::tr(QStringLiteral("src_refresh")), grp_source);
    m_btn_refresh->setFixedWidth(76);
    drive_row->addWidget(m_cmb_drives, 1);
    drive_row->addWidget(m_btn_refresh);
    src->addLayout(drive_row);
    m_btn_folder = new QPushButton(bw::tr(QStringLiteral("src_folder")), grp_source);
    src->addWidget(m_btn_folder);
    QLabel *hint = dim_label(bw::tr(QStringLiteral("src_drag_hint")), grp_source);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    src->addWidget(hint);
    m_btn_scan = new QPushButton(bw::tr(QStringLiteral("src_scan")), grp_source);
    m_btn_scan->setProperty("cssClass", QStringLiteral("primary"));
    src->addWidget(m_btn_scan);
    m_lbl_scan_info = dim_label(keep_words_whole(bw::tr(QStringLiteral("tip_first_run"))), grp_source);
    m_lbl_scan_info->setWordWrap(true);
    m_lbl_scan_info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for the longest status (cached results, then the counts): a longer
    // text never pushes the groups below it down the column.
    m_lbl_scan_info->ensurePolished();
    // Polishing came first so that the metrics belong to the styled font. With a line spacing of
    // 16 pixels the height is 5 * 16 + 2 = 82.
    m_lbl_scan_info->setFixedHeight(SCAN_INFO_LINES * m_lbl_scan_info->fontMetrics().lineSpacing() + 2);
    src->addWidget(m_lbl_scan_info);
    return grp_source;
}

QGroupBox *SourcePanel::build_detection_group()
{
    auto *grp_detect = new QGroupBox(bw::tr(QStringLiteral("grp_detect")), this);
    auto *form = new QFormLayout(grp_detect);
    form->setContentsMargins(8, 14, 8, 8);
    form->addRow(bw::tr(QStringLiteral("det_tempty")),
                 slider_row(grp_detect, m_slider_tempty, m_lbl_tempty_val, T_EMPTY_DEFAULT));
    form->addRow(bw::tr(QStringLiteral("det_tsure")),
                 slider_row(grp_detect, m_slider_tsure, m_lbl_tsure_val, T_SURE_DEFAULT));
    m_cmb_model = new ModelCombo(grp_detect);
    // The size hint follows the minimum length of 12 characters instead of the longest entry, so a
    // long model file name does not widen the column.
    m_cmb_model->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_cmb_model->setMinimumContentsLength(12);
    form->addRow(bw::tr(QStringLiteral("det_model")), m_cmb_model);
    m_chk_closer = new QCheckBox(bw::tr(QStringLiteral("det_closer")), grp_detect);
    // Restored before connect_signals runs, so setting the box does not write the setting straight
    // back. It is off when nothing usable is stored.
    m_chk_closer->setChecked(setting(QStringLiteral("closer")).toBool(false));
    form->addRow(m_chk_closer);
    m_chk_low = new QCheckBox(bw::tr(QStringLiteral("det_bg")), grp_detect);
    form->addRow(m_chk_low);
    return grp_detect;
}

QGroupBox *SourcePanel::build_archive_group()
{
    auto *grp_output = new QGroupBox(bw::tr(QStringLiteral("grp_output")), this);
    auto *out = new QVBoxLayout(grp_output);
    out->setContentsMargins(8, 14, 8, 8);
    out->setSpacing(6);
    auto *dir_row = new QHBoxLayout;
    m_edt_outdir = new QLineEdit(default_target_dir(), grp_output);
    m_btn_browse = new QPushButton(bw::tr(QStringLiteral("btn_browse")), grp_output);
    // 68 pixels, unless the themed label needs more (wider fallback fonts off Windows).
    m_btn_browse->ensurePolished();
    m_btn_browse->setFixedWidth(qMax(68, m_btn_browse->sizeHint().width()));
    dir_row->addWidget(m_edt_outdir, 1);
    dir_row->addWidget(m_btn_browse);
    out->addLayout(dir_row);
    m_radio_copy = new QRadioButton(bw::tr(QStringLiteral("out_copy")), grp_output);
    m_radio_move = new QRadioButton(bw::tr(QStringLiteral("out_move")), grp_output);
    m_radio_copy->setChecked(true);
    m_grp_action = new QButtonGroup(this);
    // Checking one button unchecks the other, which lets archive_action look at the move button
    // alone.
    m_grp_action->setExclusive(true);
    m_grp_action->addButton(m_radio_copy);
    m_grp_action->addButton(m_radio_move);
    out->addWidget(m_radio_copy);
    out->addWidget(m_radio_move);
    return grp_output;
}

void SourcePanel::connect_signals()
{
    // The lambdas drop the checked flag that clicked() carries and call methods that take no
    // argument.
    connect(m_btn_refresh, &QPushButton::clicked, this, [this] { refresh_drives(); });
    connect(m_btn_folder, &QPushButton::clicked, this, [this] { choose_folder(); });
    connect(m_btn_scan, &QPushButton::clicked, this, [this] { emit sig_scan(); });
    connect(m_btn_browse, &QPushButton::clicked, this, [this] { browse_target(); });
    // Also fires when code changes the selection. use_folder relies on that to start a scan, while
    // show_folder and refresh_drives block it.
    connect(m_cmb_drives, qOverload<int>(&QComboBox::currentIndexChanged), this, &SourcePanel::on_drive_changed);
    // Connected only now that both sliders hold their start values.
    connect(m_slider_tempty, &QSlider::valueChanged, this, &SourcePanel::on_tempty_changed);
    connect(m_slider_tsure, &QSlider::valueChanged, this, &SourcePanel::on_tsure_changed);

    connect(m_chk_closer, &QCheckBox::toggled, this,
            [](bool on) { write_setting(QStringLiteral("closer"), on); });
    connect(m_cmb_model, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { show_model_tip(); });
    // Unlike currentIndexChanged, activated fires only for a choice made by the user, so a default
    // selected by show_models is not remembered as if it had been picked.
    connect(m_cmb_model, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        const QString path = m_cmb_model->itemData(index).toString();
        remember_model(path);
    });
}

void SourcePanel::set_tooltips()
{
    m_chk_closer->setToolTip(bw::tr(QStringLiteral("det_closer_tip")));
    m_btn_refresh->setToolTip(bw::tr(QStringLiteral("tip_refresh")));
    m_chk_low->setToolTip(bw::tr(QStringLiteral("tip_low")));
    m_edt_outdir->setToolTip(bw::tr(QStringLiteral("tip_outdir")));
    m_btn_browse->setToolTip(bw::tr(QStringLiteral("tip_outdir")));
    m_radio_copy->setToolTip(bw::tr(QStringLiteral("tip_copy")));
    m_radio_move->setToolTip(bw::tr(QStringLiteral("tip_move")));
    m_cmb_drives->setToolTip(bw::tr(QStringLiteral("tip_drives")));
    update_slider_tips();
}

// Shows at once what known_model can tell, then has a worker inspect the files if an answer is
// lacking. The finished handler calls this method again, and the cycle ends when no path is
// pending; it therefore relies on inspect_model leaving each path with an answer that known_model
// returns.
void SourcePanel::refresh_models()
{
    const QStringList paths = model_files();
    QList<std::optional<ModelInfo>> infos;
    bool pending = false;
    for (const QString &path : paths) {
        infos << known_model(path);
        pending = pending || !infos.last();
    }
    show_models(paths, infos);
    // One worker at a time. A call made while it runs only redraws the list; files added meanwhile
    // are picked up by the pass that follows its end.
    if (!pending || m_inspector)
        return;
    // Loading a model takes the runtime and a session (a few hundred ms): the
    // window comes up first and the entries are completed when that is done.
    // A model may never finish loading; closing the panel abandons it.
    m_stop_inspecting = std::make_shared<std::atomic<bool>>(false);
    // The worker holds its own copies of the path list and the shared flag and touches no member
    // or widget, so it needs no lock against the GUI thread. Each run gets a fresh flag.
    m_inspector = QThread::create([paths, stop = m_stop_inspecting] {
        const auto stopped = [stop] { return stop->load(); };
        for (const QString &path : paths) {
            if (stopped())
                return;
            // The flag is tested between files and also handed down, so that a load in progress
            // can be given up as well.
            inspect_model(path, stopped);
        }
    });
    // With the panel as context object, the handler runs on the GUI thread, where the combo may be
    // changed.
    connect(m_inspector, &QThread::finished, this, [this] {
        m_inspector->deleteLater();
        // Cleared before the refresh: refresh_models starts no new worker while this is set, and
        // models_pending would still report true to listeners of sig_models_listed.
        m_inspector = nullptr;
        refresh_models();
        emit sig_models_listed();
    });
    m_inspector->start();
}

SourcePanel::~SourcePanel()
{
    // Order matters: the flag is raised before the wait, so the wait lasts until the worker next
    // notices it and not through all the remaining files.
    if (m_inspector) {
        m_stop_inspecting->store(true);
        m_inspector->wait();
    }
}

bool SourcePanel::models_pending() const
{
    // Turns false when the finished handler runs on the GUI thread, which can be slightly after
    // the worker itself has ended.
    return m_inspector != nullptr;
}

// Rebuilds the model list from two parallel lists: infos[i] belongs to paths[i], and an empty
// optional means not inspected yet. Each path gets one row, whether unusable, described or still
// being checked.
void SourcePanel::show_models(const QStringList &paths, const QList<std::optional<ModelInfo>> &infos)
{
    // Clearing and refilling would otherwise run show_model_tip on half-built lists; it is called
    // once at the end instead.
    const QSignalBlocker block(m_cmb_model);
    // Read before clear(), which drops the data of the selected entry.
    const QString current = m_cmb_model->currentData().toString();
    m_cmb_model->clear();
    // The cast gives null if the combo uses another kind of item model; unusable entries are then
    // listed without being greyed out.
    auto *items = qobject_cast<QStandardItemModel *>(m_cmb_model->model());
    int kept = -1;
    for (int i = 0; i < paths.size(); ++i) {
        const QString &path = paths[i];
        const QString file_name = QFileInfo(path).fileName();
        const int row = m_cmb_model->count();
        const std::optional<ModelInfo> &info = infos[i];
        if (info && !info->usable()) {
            m_cmb_model->addItem(bw::tr(QStringLiteral("det_model_unusable"), info->file_name), path);
            m_cmb_model->setItemData(row, info->error, Qt::ToolTipRole);
            if (items)
                items->item(row)->setEnabled(false);
            // Skips the `kept` test below, so an earlier choice that turned out unusable gives way
            // to the default.
            continue;
        }
        if (info) {
            m_cmb_model->addItem(QStringLiteral("%1 (%2, %3 px)")
                                   .arg(info->file_name, family_name(info->family))
                                   .arg(info->input_size),
                               path);
            m_cmb_model->setItemData(row, info->mapping_text(), Qt::ToolTipRole);
        } else {
            m_cmb_model->addItem(bw::tr(QStringLiteral("det_model_checking"), file_name), path);
        }
        // The visible text carries extra details, so the bare file name is stored under its own
        // role.
        m_cmb_model->setItemData(row, file_name, ROLE_MODEL_NAME);
        if (path == current)
            kept = row;
    }
    // The same rule as the command line's, over what is known so far.
    const int best = default_model_index(paths, [&](const QString &path) {
        const int i = int(paths.indexOf(path));
        return !infos[i] || infos[i]->usable();
    });
    int chosen = best < 0 ? -1 : m_cmb_model->findData(paths[best]);
    // A choice made while the entries were being completed stands.
    if (kept >= 0 && m_models_shown)
        chosen = kept;
    // The placeholder carries no data, so model_path() returns an empty string for it.
    if (m_cmb_model->count() == 0)
        m_cmb_model->addItem(bw::tr(QStringLiteral("det_model_none")));
    // With nothing chosen (-1) the first row is selected, which is the placeholder when no model
    // is listed.
    m_cmb_model->setCurrentIndex(std::max(0, chosen));
    m_models_shown = true;
    // The narrow column cuts the closed box; the open list shows whole entries.
    m_cmb_model->view()->setMinimumWidth(m_cmb_model->view()->sizeHintForColumn(0) + 24);
    show_model_tip();
}

void SourcePanel::show_model_tip()
{
    const int i = m_cmb_model->currentIndex();
    const QString detail = m_cmb_model->itemData(i, Qt::ToolTipRole).toString();
    // The closed box may cut the entry, so its full text leads the tooltip, followed by the
    // mapping or the error when there is one.
    m_cmb_model->setToolTip(detail.isEmpty() ? m_cmb_model->itemText(i) : m_cmb_model->itemText(i) + QLatin1Char('\n') + detail);
    update_slider_tips();  // the floors are the chosen model's
}

QString SourcePanel::model_path() const
{
    return m_cmb_model->currentData().toString();
}

bool SourcePanel::closer() const
{
    return m_chk_closer->isChecked();
}

void SourcePanel::update_slider_tips()
{
    // The chosen model's floors once it is known, COCO's until then.
    const std::optional<ModelInfo> model = m_cmb_model ? known_model(model_path()) : std::nullopt;
    // The reference may point into `model`, so that local has to outlive the loop. A model that is
    // unknown or unusable falls back to the COCO floors.
    const QHash<QString, double> &of_model = model && model->usable() ? model->mapping.floors : coco_floors();
    QStringList floors;
    for (const QString &label : DET_LABELS) {
        // A label without an entry yields 0.0 and is left out of the list.
        const double floor = of_model.value(label, 0.0);
        if (floor > 0.0)
            floors << bw::tr(QStringLiteral("tip_label_floor"), bw::tr(category_info(label)->tab_key),
                             QString::number(floor, 'f', 2));
    }
    const QString empty = bw::tr(QStringLiteral("tip_tempty"), value_text(m_slider_tempty->value()));
    QString sure = bw::tr(QStringLiteral("tip_tsure"), value_text(m_slider_tsure->value()));
    if (!floors.isEmpty())
        sure += QLatin1Char('\n') + bw::tr(QStringLiteral("tip_floors"), floors.join(QStringLiteral(", ")));
    m_slider_tempty->setToolTip(empty);
    m_lbl_tempty_val->setToolTip(empty);
    m_slider_tsure->setToolTip(sure);
    m_lbl_tsure_val->setToolTip(sure);
}

QList<QWidget *> SourcePanel::tab_chain() const
{
    // Matches the order in which the builders create the controls. A new input belongs both here
    // and in set_inputs_enabled, which names the same controls.
    return {m_cmb_drives, m_btn_refresh, m_btn_folder, m_btn_scan,  m_slider_tempty, m_slider_tsure, m_cmb_model,
            m_chk_closer, m_chk_low,     m_edt_outdir, m_btn_browse, m_radio_copy,     m_radio_move};
}

void SourcePanel::show_folder(const QString &path)
{
    if (path.isEmpty())
        return;
    // Keeps on_drive_changed from running, the one difference from use_folder, which lets the
    // change start a scan.
    const QSignalBlocker block(m_cmb_drives);
    int i = m_cmb_drives->findData(path);
    if (i < 0) {
        // Shown as the system writes paths (backslashes on Windows); the data keeps ours.
        m_cmb_drives->addItem(QDir::toNativeSeparators(platform::display_name(path)), path);
        i = m_cmb_drives->count() - 1;
    }
    m_cmb_drives->setCurrentIndex(i);
}

// Clamps to the slider range and keeps t_sure at or above t_empty, with t_empty winning: 0.60 and
// 0.40 give 60 and 60 if the range allows 60. The second setValue drags nothing, since lo <= hi.
// Each slider that changes emits sig_params_changed, so one call may raise it twice.
void SourcePanel::set_thresholds(double t_empty, double t_sure)
{
    const int lo = std::clamp(to_slider(t_empty), m_slider_tempty->minimum(), m_slider_tempty->maximum());
    const int hi = std::clamp(to_slider(t_sure), lo, m_slider_tsure->maximum());
    m_slider_tsure->setValue(hi);
    m_slider_tempty->setValue(lo);
}

void SourcePanel::set_target_dir(const QString &dir)
{
    // A blank value leaves the current folder in place.
    if (!dir.trimmed().isEmpty())
        m_edt_outdir->setText(dir);
}

void SourcePanel::set_archive_action(const QString &action)
{
    (action == QLatin1String("move") ? m_radio_move : m_radio_copy)->setChecked(true);
}

// Rebuilds the list and selects the earlier source again if the lister still returns it. Otherwise
// the first entry becomes current, as Qt selects the first item added to an empty combo. Entries
// added by show_folder or use_folder are not carried over by themselves.
void SourcePanel::refresh_drives()
{
    const QString remembered = current_source();
    {
        const QSignalBlocker block(m_cmb_drives);
        m_cmb_drives->clear();
        const QList<RemovableDrive> drives = m_list_drives();
        for (const RemovableDrive &d : drives)
            m_cmb_drives->addItem(d.display, d.root);
        if (drives.isEmpty())
            m_cmb_drives->addItem(bw::tr(QStringLiteral("src_drive_empty")), QString());
        if (!remembered.isEmpty()) {
            const int i = m_cmb_drives->findData(remembered);
            if (i >= 0)
                m_cmb_drives->setCurrentIndex(i);
        }
    }
    // Emitted once, after the list is settled, and also when the source is the same as before, so
    // a refresh rescans it. The placeholder has an empty root and starts nothing.
    if (!current_source().isEmpty())
        emit sig_scan();
}

QString SourcePanel::current_source() const
{
    if (m_cmb_drives->currentIndex() < 0)
        return {};
    return m_cmb_drives->currentData().toString();
}

double SourcePanel::t_empty() const
{
    // Undoes to_slider: position 29 reads as 0.29.
    return m_slider_tempty->value() / 100.0;
}

double SourcePanel::t_sure() const
{
    return m_slider_tsure->value() / 100.0;
}

bool SourcePanel::low_priority() const
{
    return m_chk_low->isChecked();
}

QString SourcePanel::target_dir() const
{
    return m_edt_outdir->text().trimmed();
}

QString SourcePanel::archive_action() const
{
    return m_radio_move->isChecked() ? QStringLiteral("move") : QStringLiteral("copy");
}

// Copies the text character by character, replacing some single spaces with no-break spaces and
// adding word joiners between others: "7 张" keeps its count and measure word on one line. The
// result is for display only, as it contains invisible characters.
QString keep_words_whole(const QString &text)
{
    // Chinese may break between any two characters; a word joiner between the
    // characters of one term leaves only the spaces as places to wrap.
    QString out;
    // Each input character yields at most two output characters, itself and a joiner, so this is
    // always enough.
    out.reserve(text.size() * 2);
    // Inside a numbered step ("1) Pick your card", "① 选择 SD 卡") up to the wider
    // gap before the next one, the words stay together with their number.
    bool in_step = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A lone space with a non-space on both sides. The bounds checked here also make the at(i
        // - 1) and at(i + 1) reads below valid.
        const bool single_space = text.at(i) == QLatin1Char(' ') && i > 0 && !text.at(i - 1).isSpace()
                                  && i + 1 < text.size() && !text.at(i + 1).isSpace();
        if (text.at(i).isSpace() && !single_space)
            in_step = false;
        // Set at the space right after the number, so that space is already no-break. In "1) Pick
        // your card  2) Insert" the double space ends the first step and stays a place to wrap.
        if (single_space && ends_step_number(text, i))
            in_step = true;
        // A count stays on the line of its label ("Empty 32") and of its
        // Chinese measure word ("7 张").
        if (single_space
            && (in_step || text.at(i + 1).isDigit() || (text.at(i - 1).isDigit() && is_cjk(text.at(i + 1))))) {
            out.append(QChar(0x00A0));
            continue;
        }
        // One CJK neighbour is enough for a joiner: "SD卡" gets one before 卡 but none between S and
        // D. A clause mark is joined to the character before it, so it cannot start a line.
        out.append(text.at(i));
        // A Chinese line may break after its clause marks, as it would in print.
        if (i + 1 < text.size() && !text.at(i).isSpace() && !text.at(i + 1).isSpace()
            && (is_cjk(text.at(i)) || is_cjk(text.at(i + 1))) && !CJK_CLAUSE_ENDS.contains(text.at(i)))
            out.append(QChar(0x2060));
    }
    return out;
}

void SourcePanel::set_scan_info(const QString &text)
{
    // The plain text is kept because the label's copy holds joiners and no-break spaces. The
    // tooltip shows it whole even if the fixed label height cuts it.
    m_scan_info = text;
    m_lbl_scan_info->setText(keep_words_whole(text));
    m_lbl_scan_info->setToolTip(text);
}

void SourcePanel::set_inputs_enabled(bool enabled)
{
    const QList<QWidget *> inputs = {m_cmb_drives, m_btn_refresh, m_btn_folder, m_btn_scan,   m_slider_tempty, m_slider_tsure,
                                     m_chk_low,    m_cmb_model,   m_chk_closer, m_edt_outdir, m_btn_browse, m_radio_copy,    m_radio_move};
    for (QWidget *w : inputs)
        w->setEnabled(enabled);
}

QString SourcePanel::default_target_dir()
{
    // Only builds the path; nothing here checks or creates the folder.
    return QDir::toNativeSeparators(join_path(QDir::homePath(), QStringLiteral("Pictures")));
}

void SourcePanel::choose_folder()
{
    const QString source = current_source();
    // Falls back to the home directory when the source is empty or no longer a directory, for
    // example after a card was pulled out.
    const QString start = (!source.isEmpty() && QFileInfo(source).isDir()) ? source : QDir::homePath();
    QString chosen;
    {
        // The inner scope destroys the dialog before use_folder can emit sig_scan, so a directly
        // connected scan handler does not run while the picker still exists.
        FolderPickerDialog dialog(start, this);
        if (m_run_picker(dialog) != QDialog::Accepted)
            return;
        chosen = dialog.selected_dir();
    }
    use_folder(chosen);
}

void SourcePanel::use_folder(const QString &path)
{
    if (path.isEmpty())
        return;
    // Entries are matched by their stored path, not by the display text, so choosing a listed
    // folder again adds no second entry.
    int i = m_cmb_drives->findData(path);
    if (i < 0) {
        // Shown as the system writes paths (backslashes on Windows); the data keeps ours.
        m_cmb_drives->addItem(QDir::toNativeSeparators(platform::display_name(path)), path);
        i = m_cmb_drives->count() - 1;
    }
    // Selecting the entry that is already current changes nothing and scans nothing.
    m_cmb_drives->setCurrentIndex(i);
}

void SourcePanel::browse_target()
{
    // An empty result leaves the field as it was.
    const QString dir = Dialogs::existing_directory(this, bw::tr(QStringLiteral("out_dir")), m_edt_outdir->text());
    if (!dir.isEmpty())
        m_edt_outdir->setText(dir);
}

void SourcePanel::on_drive_changed(int index)
{
    // Filters out the cleared selection (-1) and the placeholder shown when no drive is found.
    if (index >= 0 && !m_cmb_drives->itemData(index).toString().isEmpty())
        emit sig_scan();
}

// Keeps t_empty <= t_sure by pushing the other slider along: with t_sure at 50, moving this one to
// 55 sets both to 55.
void SourcePanel::on_tempty_changed(int v)
{
    if (v > m_slider_tsure->value()) {
        // Blocked so that on_tsure_changed does not run and sig_params_changed is emitted once per
        // move. Its label must therefore be updated here.
        const QSignalBlocker block(m_slider_tsure);
        m_slider_tsure->setValue(v);
        m_lbl_tsure_val->setText(value_text(v));
    }
    m_lbl_tempty_val->setText(value_text(v));
    update_slider_tips();
    emit sig_params_changed();
}

// The mirror case: with t_empty at 20, lowering t_sure to 15 pulls t_empty down to 15.
void SourcePanel::on_tsure_changed(int v)
{
    if (v < m_slider_tempty->value()) {
        const QSignalBlocker block(m_slider_tempty);
        m_slider_tempty->setValue(v);
        m_lbl_tempty_val->setText(value_text(v));
    }
    m_lbl_tsure_val->setText(value_text(v));
    update_slider_tips();
    // Emitted last, so listeners that read t_empty() and t_sure() see the settled pair.
    emit sig_params_changed();
}

}  // namespace bw
